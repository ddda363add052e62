/*
 * Feeds fixed tables to canonicalHeaderName and isHopByHopHeader and compares the answers; the two
 * tests share no state.
 */
#include "base/header_names.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(CanonicalHeaderName, Table) {
  // A letter at the start or right after '-' becomes a capital and the other letters become small.
  // In "x-1a-b2" the digit takes the place after the dash, so the 'a' stays small: "X-1a-B2".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"x-api-key", "X-Api-Key"},
      {"ETag", "Etag"},
      {"WWW-Authenticate", "Www-Authenticate"},
      {"TE", "Te"},
      {"x_api_key", "X_api_key"},
      {"Content-Type", "Content-Type"},
      {"x-1a-b2", "X-1a-B2"},
      {"-foo", "-Foo"},
      {"foo--bar", "Foo--Bar"},
      {"a.b!c~d", "A.b!c~d"},
      {"", ""},
      // A byte outside the token set leaves the whole name as it is.
      {"x api", "x api"},
      {"content-type ", "content-type "},
      {"content-type:", "content-type:"},
      {"x-\xC3\xA9t\xC3\xA9", "x-\xC3\xA9t\xC3\xA9"},
      {std::string("x-\0-y", 5), std::string("x-\0-y", 5)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(canonicalHeaderName(in), want) << "input: " << in;
  }
}

TEST(HopByHop, NineNamesAnyLetterCase) {
  for (const char* name :
       {"Connection", "keep-alive", "PROXY-AUTHENTICATE", "Proxy-Authorization", "proxy-connection",
        "TE", "te", "Trailer", "transfer-encoding", "UPGRADE"}) {
    EXPECT_TRUE(isHopByHopHeader(name)) << name;
  }
  // The match covers the whole name: "Trailers" and "Connection " fail although each begins with a
  // name from the list.
  for (const char* name : {"Trailers", "Content-Length", "", "Connection ", "Host", "Cookie"}) {
    EXPECT_FALSE(isHopByHopHeader(name)) << name;
  }
  EXPECT_EQ(hopByHopHeaders.size(), 9U);
}

}  // namespace
}  // namespace engine
