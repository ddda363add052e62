/*
 * Table tests for the rules a tunnel applies to a page's request: picking values out of the query,
 * accepting a target URL, choosing the headers to pass on, and wording an error notice. The
 * functions are called directly with literal input, so no connection or shared state is involved
 * and the tests can run in any order.
 */
#include "ws/tunnel_rules.hpp"

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

TEST(TargetQuery, ReadsTheFirstDecodedValue) {
  struct Case {
    std::string Query;
    std::optional<std::string> Value;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"target=ws://a", "ws://a"},
      {"target=ws%3A%2F%2Fa%2Fb%3Fx%3D1", "ws://a/b?x=1"},
      {"target=a+b", "a b"},
      {"target=", ""},
      {"target", ""},
      {"x=1&target=ws://first&target=ws://second", "ws://first"},
      {"target=%zz&target=ws://good", "ws://good"},         // a bad escape drops its pair
      {"target=ws://a;b&target=ws://c", "ws://c"},          // so does a ';'
      {"%74arget=ws://escaped-name", "ws://escaped-name"},  // names are decoded too
      {"target=%", std::nullopt},
      {"Target=ws://a", std::nullopt},  // names are case sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(firstQueryValue(c.Query, "target"), c.Value);
  }
}

TEST(TargetQuery, ReadsEveryDecodedValueInOrder) {
  struct Case {
    std::string Query;
    std::vector<std::string> Values;
  };
  // Repeats are kept: "a", "b", "a" comes back as three values, so a caller that wants them unique
  // has to check. An empty value and a bare name each add an empty string.
  const Case cases[] = {
      {"", {}},
      {"target=ws://a", {}},
      {"protocol=a", {"a"}},
      {"protocol=a&target=ws://x&protocol=b&protocol=a", {"a", "b", "a"}},
      {"protocol=&protocol", {"", ""}},
      {"protocol=%zz&protocol=b;c&protocol=d", {"d"}},  // bad pairs are skipped as for the first
      {"%70rotocol=a+b", {"a b"}},
      {"Protocol=a&protocols=b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(allQueryValues(c.Query, "protocol"), c.Values);
  }
}

TEST(TargetQuery, AcceptsSchemesBeginningWithWs) {
  struct Case {
    std::string Target;
    bool Ok;
  };
  // Only the start of the scheme is tested, ignoring case; host and port are not judged.
  // "host:9000" fails because "host" stands where the scheme would. A blank in the path passes,
  // but a control character is refused. The escape \x01 ends before "s", which is not a hex digit.
  const Case cases[] = {
      {"ws://127.0.0.1:9000/echo", true},
      {"wss://echo.websocket.org", true},
      {"WS://HOST", true},
      {"Wss://host", true},
      {"wsx://host", true},  // lets through; the dial refuses it
      {"ws:opaque", true},
      {"ws://host/a b", true},
      {"http://host", false},
      {"https://host", false},
      {"w://host", false},
      {"://host", false},
      {"host:9000", false},
      {"just text", false},
      {"ws://ho\x01st", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    EXPECT_EQ(isTunnelTargetURL(c.Target), c.Ok);
  }
}

TEST(TargetHeaders, DropsHopByHopWebSocketAndHostKeepsTheRestCanonical) {
  // Mixed spellings such as "TE" and "te" check that names are matched without regard to case.
  const HeaderList page{
      {"Host", "127.0.0.1:10533"},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"TE", "trailers"},
      {"te", "x"},
      {"Proxy-Connection", "keep-alive"},
      {"Keep-Alive", "5"},
      {"Sec-WebSocket-Key", "k"},
      {"sec-websocket-extensions", "permessage-deflate"},
      {"Sec-WebSocket-Protocol", "chat"},
      {"SEC-WEBSOCKET-VERSION", "13"},
      {"origin", "http://localhost:3000"},
      {"Cookie", "a=1"},
      {"cookie", "b=2"},
      {"User-Agent", "test"},
      {"x-custom-thing", "v"},
      {"Sec-Fetch-Mode", "websocket"},
  };
  // Six of the 17 headers remain, in the page's order. The two cookies stay separate entries
  // instead of being joined, and Sec-Fetch-Mode shows that the "Sec-" prefix alone is no reason to
  // drop a header.
  const HeaderList expected{
      {"Origin", "http://localhost:3000"},
      {"Cookie", "a=1"},
      {"Cookie", "b=2"},
      {"User-Agent", "test"},
      {"X-Custom-Thing", "v"},
      {"Sec-Fetch-Mode", "websocket"},
  };
  HeaderList got = targetHeaders(page);
  // Fatal, because the loop indexes expected by the size of got.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Name, expected[i].Name);
    EXPECT_EQ(got[i].Value, expected[i].Value);
  }
}

TEST(ErrorNotice, QuotesTheMessageWithBackslashEscapes) {
  struct Case {
    std::string Text;
    std::string Quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte \xC3", R"("bad \xff byte \xc3")"},
      {"\xC2\xA0nbsp \xC2\x85nel \xE2\x80\xA8ls \xEF\xBB\xBF",
       R"("\u00a0nbsp \u0085nel \u2028ls \ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"<&>'", R"("<&>'")"},
  };
  for (const Case& c : cases) {
    // Traces the quoted form because Text may hold control characters or a NUL that would garble
    // the output.
    SCOPED_TRACE(c.Quoted);
    EXPECT_EQ(quoteString(c.Text), c.Quoted);
  }
  EXPECT_EQ(errorNotice("Target rejected connection with status: 404"),
            R"({"type":"error","message":"Target rejected connection with status: 404"})");
  EXPECT_EQ(
      errorNotice("Failed to connect to target WebSocket: malformed ws or wss URL"),
      R"({"type":"error","message":"Failed to connect to target WebSocket: malformed ws or wss URL"})");
}

}  // namespace
}  // namespace engine::ws
