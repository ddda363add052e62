/*
 * Checks the lookup from HTTP status code to reason phrase, where a code without an entry, even a
 * negative one, gives an empty text.
 */
#include "relay/status_text.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(StatusText, Table) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},
      {302, "Found"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      // The older phrases.
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      // Not in the table.
      {306, ""},
      {299, ""},
      {0, ""},
      {-1, ""},
      {419, ""},
      {509, ""},
      {600, ""},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(statusText(code), text) << code;
  }
}

// Guards the codes that the table above does not list: the scan counts each code from -1000 to
// 9999 with a non-empty phrase, so adding or removing an entry must change the 62 as well.
TEST(StatusText, HoldsExactly62Codes) {
  int known = 0;
  for (int code = -1000; code < 10000; ++code) {
    known += statusText(code).empty() ? 0 : 1;
  }
  EXPECT_EQ(known, 62);
}

}  // namespace
}  // namespace engine
