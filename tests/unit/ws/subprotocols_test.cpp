/*
 * Checks how WebSocket subprotocol names are agreed between a page, a target and the program
 * between them. Offered names are read from headers into a list and joined back into one header
 * value. The target's answer is first held against the offer made to it, and the chosen name is
 * then held against what the page itself offered. Both steps give a choice with a detailed error
 * and a separate text for the log.
 */
#include "ws/subprotocols.hpp"

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

TEST(Subprotocols, OfferedNamesComeFromEveryHeaderInOrder) {
  struct Case {
    const char* Name;
    HeaderList Headers;
    std::vector<std::string> Names;
  };
  // Header names match in any letter case but only in full, so Sec-WebSocket-Protocols gives
  // nothing. Spaces and tabs around a name are trimmed and empty items dropped: ", ,a,," leaves
  // just a.
  const Case cases[] = {
      {"none", {{"Origin", "http://page"}}, {}},
      {"one", {{"Sec-WebSocket-Protocol", "graphql-transport-ws"}}, {"graphql-transport-ws"}},
      {"list", {{"sec-websocket-protocol", " a ,b,\tc "}}, {"a", "b", "c"}},
      {"several headers",
       {{"Sec-WebSocket-Protocol", "a"}, {"X-Other", "z"}, {"SEC-WEBSOCKET-PROTOCOL", "b, c"}},
       {"a", "b", "c"}},
      {"empty items",
       {{"Sec-WebSocket-Protocol", ", ,a,,"}, {"Sec-WebSocket-Protocol", ""}},
       {"a"}},
      {"similar name", {{"Sec-WebSocket-Protocols", "a"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(offeredSubprotocols(c.Headers), c.Names);
  }
  EXPECT_EQ(subprotocolOffer({"graphql-transport-ws", "graphql-ws"}),
            "graphql-transport-ws, graphql-ws");
  EXPECT_EQ(subprotocolOffer({"one"}), "one");
}

TEST(Subprotocols, TargetMustChooseExactlyOneOfTheOffer) {
  const std::vector<std::string> offered = {"graphql-transport-ws", "graphql-ws"};
  struct Case {
    const char* Name;
    HeaderList Answer;
    std::string Chosen;
    // Without a value the choice stands; {} in the table means that, not an empty text.
    std::optional<std::string> Error;
    std::string LogError;
  };
  const std::string notOffered = "websocket: the target chose a subprotocol not offered";
  const std::string noneAccepted =
      "websocket: the target accepted none of the offered subprotocols";
  const std::string none =
      "Target accepted none of the offered subprotocols (graphql-transport-ws, graphql-ws)";
  // Subprotocol names are compared with their letter case, unlike header names. Several headers
  // count as one value joined by a comma and a space, so even the same offered name sent twice
  // becomes "graphql-ws, graphql-ws", which equals no single offer. A blank header counts as no
  // answer.
  const Case cases[] = {
      {"first",
       {{"Sec-WebSocket-Protocol", "graphql-transport-ws"}},
       "graphql-transport-ws",
       {},
       ""},
      {"second, header name in other case",
       {{"sec-websocket-protocol", " graphql-ws "}},
       "graphql-ws",
       {},
       ""},
      {"no header", {{"Upgrade", "websocket"}}, "", none, noneAccepted},
      {"empty header", {{"Sec-WebSocket-Protocol", " "}}, "", none, noneAccepted},
      {"not offered",
       {{"Sec-WebSocket-Protocol", "mqtt"}},
       "",
       "Target chose subprotocol mqtt, which was not offered (graphql-transport-ws, graphql-ws)",
       notOffered},
      {"other letter case",
       {{"Sec-WebSocket-Protocol", "GraphQL-WS"}},
       "",
       "Target chose subprotocol GraphQL-WS, which was not offered (graphql-transport-ws, "
       "graphql-ws)",
       notOffered},
      {"a list",
       {{"Sec-WebSocket-Protocol", "graphql-ws, graphql-transport-ws"}},
       "",
       "Target chose subprotocol graphql-ws, graphql-transport-ws, which was not offered "
       "(graphql-transport-ws, graphql-ws)",
       notOffered},
      {"two headers",
       {{"Sec-WebSocket-Protocol", "graphql-ws"}, {"Sec-WebSocket-Protocol", "graphql-ws"}},
       "",
       "Target chose subprotocol graphql-ws, graphql-ws, which was not offered "
       "(graphql-transport-ws, graphql-ws)",
       notOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SubprotocolChoice choice = checkTargetChoice(offered, c.Answer);
    EXPECT_EQ(choice.Error, c.Error);
    EXPECT_EQ(choice.Chosen, c.Chosen);
    // The log's text names no subprotocol: a name can carry a credential.
    EXPECT_EQ(choice.LogError, c.LogError);
  }
}

// A page that offered nothing gets an empty answer and no error, since the target's choice
// contradicts nothing it asked for. A page that offered a and b gets an error when the target
// chose graphql-ws.
TEST(Subprotocols, PageAnswerNamesTheChoiceOnlyWhenThePageOfferedIt) {
  struct Case {
    const char* Name;
    std::vector<std::string> PageOffered;
    std::string Chosen;
    std::string Answered;
    std::optional<std::string> Error;
    // The name answered when there is no target choice to pass on: the first one the page offered,
    // or nothing if it offered none. For x and graphql-ws it is x.
    std::string AnsweredOnFailure;
  };
  const Case cases[] = {
      {"page offered it",
       {"graphql-transport-ws"},
       "graphql-transport-ws",
       "graphql-transport-ws",
       {},
       "graphql-transport-ws"},
      {"page offered it second", {"x", "graphql-ws"}, "graphql-ws", "graphql-ws", {}, "x"},
      {"page offered nothing", {}, "graphql-ws", "", {}, ""},
      {"page offered others only",
       {"a", "b"},
       "graphql-ws",
       "",
       "Target chose subprotocol graphql-ws, which the page's WebSocket did not offer (a, b)",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SubprotocolChoice choice = pageAnswerChoice(c.PageOffered, c.Chosen);
    EXPECT_EQ(choice.Error, c.Error);
    // The log text is the same for each such error, so it can be derived from whether the case
    // expects one.
    EXPECT_EQ(choice.LogError,
              c.Error ? "websocket: the target chose a subprotocol the page did not offer" : "");
    EXPECT_EQ(choice.Chosen, c.Answered);
    // Depends on the page's offer alone, so it is checked in each case, whether or not the choice
    // succeeded.
    EXPECT_EQ(failureAnswerChoice(c.PageOffered), c.AnsweredOnFailure);
  }
}

}  // namespace
}  // namespace engine::ws
