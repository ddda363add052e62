/*
 * Checks that sseBadGatewayText puts an error message into a JSON object under "error" with the
 * needed escapes.
 */
#include "relay/sse_route.hpp"

#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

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
