#include "relay/sse_route.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

/// The headers as sorted "Name: value" lines, so the cases do not depend on the order of the map.
std::vector<std::string> lines(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    out.push_back(h.Name + ": " + h.Value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SSERequest, BuiltFromThePagesRequest) {
  struct Case {
    const char* Name;
    const char* Body;  // what the page posts
    const char* Method;
    const char* URL;
    std::vector<std::string> Headers;
  };
  const Case cases[] = {
      {"defaults",
       R"({"url":"http://t.test/s"})",
       "GET",
       "http://t.test/s",
       {"Accept: text/event-stream"}},
      {"method sent as written",
       R"({"url":"http://t.test/","method":"delete"})",
       "delete",
       "http://t.test/",
       {"Accept: text/event-stream"}},
      {"URL not re-encoded",
       R"({"url":"http://t.test/a b?q=<x>&r=%zz"})",
       "GET",
       "http://t.test/a b?q=<x>&r=%zz",
       {"Accept: text/event-stream"}},
      {"URL without a scheme is left to the exchange",
       R"({"url":"127.0.0.1/x"})",
       "GET",
       "127.0.0.1/x",
       {"Accept: text/event-stream"}},
      {"names canonical, hop-by-hop names passed on",
       R"({"url":"http://t.test/","headers":{"x-api-key":"k","connection":"keep-alive, x-api-key",
           "proxy-authorization":"p","te":"trailers","upgrade":"h2c"}})",
       "GET",
       "http://t.test/",
       {"Accept: text/event-stream", "Connection: keep-alive, x-api-key", "Proxy-Authorization: p",
        "Te: trailers", "Upgrade: h2c", "X-Api-Key: k"}},
      {"page's accept kept",
       R"({"url":"http://t.test/","headers":{"accept":"application/json"}})",
       "GET",
       "http://t.test/",
       {"Accept: application/json"}},
      {"empty accept replaced",
       R"({"url":"http://t.test/","headers":{"Accept":""}})",
       "GET",
       "http://t.test/",
       {"Accept: text/event-stream"}},
      {"null header value sent empty",
       R"({"url":"http://t.test/","headers":{"X-A":null}})",
       "GET",
       "http://t.test/",
       {"Accept: text/event-stream", "X-A: "}},
      {"body, auth and settings do not change the request",
       R"({"url":"http://t.test/","method":"POST","body":{"a":1},
           "auth":{"type":"bearer","bearer":{"token":"t"}},
           "settings":{"timeoutMs":5,"followRedirects":false}})",
       "POST",
       "http://t.test/",
       {"Accept: text/event-stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto decoded = decodeProxyRequest(c.Body, false);
    ASSERT_TRUE(decoded) << decoded.Error;
    auto built = buildSSERequest(*decoded);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->Method, c.Method);
    EXPECT_EQ(built->URL, c.URL);
    EXPECT_EQ(lines(built->Headers), c.Headers);
    EXPECT_FALSE(built->Body.has_value());
  }
}

TEST(SSERequest, SameCanonicalNameGivesOneHeader) {
  auto decoded =
      decodeProxyRequest(R"({"url":"http://t.test/","headers":{"x-a":"1","X-A":"2"}})", false);
  ASSERT_TRUE(decoded);
  auto built = buildSSERequest(*decoded);
  ASSERT_TRUE(built.has_value());
  auto got = lines(built->Headers);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1] == "X-A: 1" || got[1] == "X-A: 2") << got[1];
}

TEST(SSERequest, UnbuildableRequests) {
  const char* cases[] = {
      R"({"url":"http://t.test/","method":"GE T"})",
      R"({"url":"http://t.test/","method":"GET\n"})",
      R"({"url":"http://a b/"})",
      R"({"url":"http://t.test:port/"})",
      R"({"url":"http://t.test/\u0001"})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    auto decoded = decodeProxyRequest(body, false);
    ASSERT_TRUE(decoded) << decoded.Error;
    EXPECT_FALSE(buildSSERequest(*decoded).has_value());
  }
}

TEST(SSEBadGateway, ErrorTextIsAValidJSONString) {
  struct Case {
    std::string Error;
    std::string Want;
  };
  const Case cases[] = {
      {R"(Get "http://t.test/loop": stopped after 10 redirects)",
       R"({"error":"Get \"http://t.test/loop\": stopped after 10 redirects"})"},
      {"back\\slash\nline\ttab\x01", R"({"error":"back\\slash\nline\ttab\u0001"})"},
      {"<a&b>", R"({"error":"\u003ca\u0026b\u003e"})"},
      {"bad \xff byte", R"({"error":"bad \ufffd byte"})"},
      {"", R"({"error":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sseBadGatewayText(c.Error), c.Want);
  }
}

}  // namespace
}  // namespace engine
