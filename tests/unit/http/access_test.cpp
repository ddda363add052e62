/*
 * Checks who may use the engine: which requests are refused, for which reason, and how the token
 * is read from a query and compared. Each test runs a table of cases through one function.
 * checkAccess is tested for the order of its reasons, foreign navigation before origin before
 * token, so a request with several faults must report the first of them. The navigation check, the
 * token comparison and the query parsing also have tables of their own.
 */
#include "http/access.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Builds a request's header list with Host first, then `extra`, then Origin and the token header.
// An absent optional leaves its header out, while an empty string sends the header with an empty
// value; the cases below rely on that difference.
HeaderList requestHeaders(std::optional<std::string> origin, std::optional<std::string> token,
                          HeaderList extra = {}) {
  HeaderList headers{{"Host", "127.0.0.1:10533"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (origin) {
    headers.push_back({"Origin", *origin});
  }
  if (token) {
    headers.push_back({"x-torvex-engine", *token});
  }
  return headers;
}

TEST(CheckAccess, OriginRefusalFirstThenToken) {
  struct Case {
    std::string_view Setting;
    std::string Token;
    std::optional<std::string> Origin;
    std::optional<std::string> Sent;
    AccessRefusal Expected;
  };
  // Short names keep the table readable. Inside it `origin` and `token` are expected refusals, not
  // header values.
  constexpr auto none = AccessRefusal::None;
  constexpr auto origin = AccessRefusal::OriginNotAllowed;
  constexpr auto token = AccessRefusal::TokenRequired;
  // An origin has to equal the allowed one exactly, so APP.example is refused where app.example is
  // allowed. A missing or empty Origin passes the origin check, but not the token check: with a
  // token set, a request without one is still refused. The last two rows show the order, as a
  // right token does not help a wrong origin, and a right origin does not replace the token.
  const auto cases = std::to_array<Case>({
      {"*", "", "https://evil.example", std::nullopt, none},
      {"https://app.example", "", "https://app.example", std::nullopt, none},
      {"https://app.example", "", std::nullopt, std::nullopt, none},  // a tool, not a page
      {"https://app.example", "", "", std::nullopt, none},
      {"https://app.example", "", "https://evil.example", std::nullopt, origin},
      {"https://app.example", "", "https://APP.example", std::nullopt, origin},
      {"https://app.example", "", "null", std::nullopt, origin},  // sandboxed frames, files
      {"", "", "https://app.example", std::nullopt, origin},      // an empty list holds nothing
      {"*", "t0ken", std::nullopt, "t0ken", none},
      {"*", "t0ken", "https://evil.example", "t0ken", none},
      {"*", "t0ken", std::nullopt, std::nullopt, token},
      {"*", "t0ken", std::nullopt, "", token},
      {"*", "t0ken", std::nullopt, "T0KEN", token},
      {"*", "t0ken", std::nullopt, " t0ken", token},
      {"https://app.example", "t0ken", "https://evil.example", "t0ken", origin},
      {"https://app.example", "t0ken", "https://app.example", "wrong", token},
  });
  for (const auto& c : cases) {
    // An empty token in the rules means that none is required, as the rows with "" and nothing
    // sent expect no refusal.
    const AccessRules rules{parseOriginPolicy(c.Setting), c.Token};
    EXPECT_EQ(checkAccess(rules, requestHeaders(c.Origin, c.Sent)), c.Expected)
        << "setting \"" << c.Setting << "\", token \"" << c.Token << "\", origin "
        << c.Origin.value_or("<none>") << ", sent " << c.Sent.value_or("<none>");
  }
}

TEST(ForeignNavigation, NavigationsOfOtherSitesOnly) {
  struct Case {
    const char* Name;
    HeaderList Headers;
    bool Refused;
  };
  // Two things make a request a navigation here: the mode navigate, or a destination of iframe,
  // frame, embed or object. Such a request is refused unless Sec-Fetch-Site is same-origin, so
  // "none", "same-site" and a missing header are refused too. A cross-site fetch() is neither, and
  // is left to the origin and token checks. Values are compared without regard to letter case.
  const auto cases = std::to_array<Case>({
      {"a form of another site",
       {{"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"a form of the same site on another port",
       {{"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Site", "same-site"}},
       true},
      {"an address typed by the user",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "none"}},
       true},
      {"a navigation without Sec-Fetch-Site", {{"Sec-Fetch-Mode", "navigate"}}, true},
      {"a frame", {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"an old frame", {{"Sec-Fetch-Dest", "frame"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"an embed", {{"Sec-Fetch-Dest", "embed"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"an object", {{"Sec-Fetch-Dest", "object"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"letter case", {{"sec-fetch-mode", "NAVIGATE"}, {"Sec-Fetch-Site", "Cross-Site"}}, true},
      {"the engine's own page posting to itself",
       {{"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Site", "same-origin"}},
       false},
      {"the engine's own frame",
       {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "SAME-ORIGIN"}},
       false},
      {"fetch() of a page of another site",
       {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"a no-cors fetch", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"a WebSocket", {{"Sec-Fetch-Mode", "websocket"}, {"Sec-Fetch-Dest", "websocket"}}, false},
      {"an image", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, false},
      {"a tool without these headers", {}, false},
      {"an empty mode and destination", {{"Sec-Fetch-Mode", ""}, {"Sec-Fetch-Dest", ""}}, false},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(isForeignNavigation(c.Headers), c.Refused) << c.Name;
  }
}

TEST(CheckAccess, NavigationRefusalComesFirst) {
  // The two sets differ only in Sec-Fetch-Site, so a different result for the same other inputs
  // comes from that header alone.
  const HeaderList form{{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "cross-site"}};
  const HeaderList ownPage{{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "same-origin"}};
  struct Case {
    std::string_view Setting;
    std::string Token;
    std::optional<std::string> Origin;
    std::optional<std::string> Sent;
    HeaderList Fetch;
    AccessRefusal Expected;
  };
  constexpr auto none = AccessRefusal::None;
  constexpr auto navigation = AccessRefusal::NavigationNotAllowed;
  constexpr auto origin = AccessRefusal::OriginNotAllowed;
  constexpr auto token = AccessRefusal::TokenRequired;
  // With `form` the answer is a navigation refusal whatever the origin and token are, even when
  // both would pass. With `ownPage` the later checks still apply: the engine's own origin is
  // refused when the setting lists only another one, and a missing token is refused when one is
  // set.
  const auto cases = std::to_array<Case>({
      {"*", "", "https://evil.example", std::nullopt, form, navigation},  // the default
      {"https://app.example", "", "https://app.example", std::nullopt, form, navigation},
      {"https://app.example", "", "https://evil.example", std::nullopt, form, navigation},
      {"*", "t0ken", "https://evil.example", std::nullopt, form, navigation},
      {"*", "t0ken", "https://evil.example", "t0ken", form, navigation},
      {"*", "", "http://127.0.0.1:10533", std::nullopt, ownPage, none},
      {"https://app.example", "", "http://127.0.0.1:10533", std::nullopt, ownPage, origin},
      {"*", "t0ken", std::nullopt, std::nullopt, ownPage, token},
  });
  for (const auto& c : cases) {
    const AccessRules rules{parseOriginPolicy(c.Setting), c.Token};
    EXPECT_EQ(checkAccess(rules, requestHeaders(c.Origin, c.Sent, c.Fetch)), c.Expected)
        << "setting \"" << c.Setting << "\", token \"" << c.Token << "\", origin "
        << c.Origin.value_or("<none>") << ", sent " << c.Sent.value_or("<none>");
  }
}

TEST(TokenMatches, WholeTextsOnlyAndNeverAnEmptyToken) {
  struct Case {
    std::string_view Expected;
    std::string_view Given;
    bool Matches;
  };
  // An empty expected token matches nothing, not even an empty given one, so an unset token cannot
  // be met by sending none. The rows with a zero byte pass the length 3 explicitly, because a view
  // made from the bare literal would end at that byte; the last row fails if the comparison stops
  // there.
  const auto cases = std::to_array<Case>({
      {"s3cret", "s3cret", true},
      {"s3cret", "s3cres", false},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3crets3cret", false},  // the expected text repeated is still wrong
      {"s3cret", "", false},
      {"", "", false},
      {"", "anything", false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(tokenMatches(c.Expected, c.Given), c.Matches)
        << "expected \"" << c.Expected << "\", given \"" << c.Given << "\"";
  }
}

// The query is cut at each "&", and a piece counts only if its decoded name is exactly "token".
// The first such value is returned decoded, and the others are dropped as well:
// "a=1&token=first&b=2&token=second" gives "first" and leaves "a=1&b=2".
TEST(TakeQueryToken, TakesEveryTokenParameterAndKeepsTheRestAsSent) {
  struct Case {
    std::string_view Query;
    std::optional<std::string> Token;
    std::string Rest;
  };
  const auto cases = std::to_array<Case>({
      {"", std::nullopt, ""},
      {"token=abc", "abc", ""},
      {"target=ws%3A%2F%2Fx%2F%3Fa%3D1&token=abc", "abc", "target=ws%3A%2F%2Fx%2F%3Fa%3D1"},
      {"token=abc&target=ws://x/", "abc", "target=ws://x/"},
      {"a=1&token=first&b=2&token=second", "first", "a=1&b=2"},
      {"token=a%2Bb+c%C3%A9", "a+b c\xC3\xA9", ""},
      {"tok%65n=abc&x", "abc", "x"},  // the name is read decoded, like the routes read theirs
      {"token", "", ""},              // present and empty: a wrong token, not a missing one
      {"token=%zz&a=1", std::nullopt, "token=%zz&a=1"},  // unreadable: no token, kept as sent
      {"token=a;b", std::nullopt, "token=a;b"},
      {"tokens=abc&Token=abc", std::nullopt, "tokens=abc&Token=abc"},
      {"a=1&&b=2", std::nullopt, "a=1&&b=2"},
      {"target=ws://x/?token=inner", std::nullopt, "target=ws://x/?token=inner"},
  });
  for (const auto& c : cases) {
    const QueryToken taken = takeQueryToken(c.Query);
    // Comparing the optionals keeps "no token" apart from "an empty token", which the rows "" and
    // "token" tell apart.
    EXPECT_EQ(taken.Token, c.Token) << "query \"" << c.Query << "\"";
    EXPECT_EQ(taken.Rest, c.Rest) << "query \"" << c.Query << "\"";
  }
}

}  // namespace
}  // namespace engine
