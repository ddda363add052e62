/*
 * Tests how a request target is split into a decoded path and a raw query, with nullopt for a
 * target that cannot be read.
 */
#include "http/request_target.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(SplitTarget, Table) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view Target;
    Split Expected;
  };
  // The split happens at the first '?' before decoding, so "%3f" becomes a '?' inside the path. An
  // absolute URL loses its scheme and host, and an empty path then becomes "/". A percent sign
  // without two hex digits is refused in the path only.
  const auto cases = std::to_array<Case>({
      {"/health", Split{{"/health", ""}}},
      {"/proxy?a=1&b=%zz", Split{{"/proxy", "a=1&b=%zz"}}},  // the query stays raw
      {"/a?b?c", Split{{"/a", "b?c"}}},
      {"/?", Split{{"/", ""}}},
      {"/a%20b%2Fc%3f", Split{{"/a b/c?", ""}}},
      {"/a+b", Split{{"/a+b", ""}}},  // '+' is no blank in a path
      {"/%0d%0a", Split{{"/\r\n", ""}}},
      {"http://localhost:10533/ws?target=x", Split{{"/ws", "target=x"}}},
      {"http://localhost", Split{{"/", ""}}},
      {"http://localhost?x", Split{{"/", "x"}}},
      {"", std::nullopt},
      {"health", std::nullopt},
      {"://x/", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%", std::nullopt},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(splitTarget(c.Target), c.Expected) << "target: \"" << c.Target << "\"";
  }
}

}  // namespace
}  // namespace engine
