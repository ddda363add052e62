#include "http/path.hpp"

#include <array>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string_view Path;
    std::string_view Clean;
  };
  const auto cases = std::to_array<Case>({
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"//health", "/health"},
      {"///health//", "/health/"},
      {"health", "/health"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../x", "/x"},
      {"/../../..", "/"},
      {"/a//b/", "/a/b/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},  // no slash was sent at the end, none is added
      {"/a/./", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},  // the root never gets a second slash
      {"/a/b/../..//c/", "/c/"},
      {"/proxy/", "/proxy/"},
      {"/proxy", "/proxy"},
      {"/Proxy", "/Proxy"},
      {"/...", "/..."},  // only exact "." and ".." segments are special
      {"/.hidden/..x", "/.hidden/..x"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.Path), c.Clean) << "path: \"" << c.Path << "\"";
  }
}

TEST(RedirectLocation, OnlyForUncleanPathsAndCarriesTheQuery) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view Path;
    std::string_view Query;
    std::optional<std::string> Location;
  };
  const auto cases = std::to_array<Case>({
      {"/health", "", std::nullopt},
      {"/health", "a=1", std::nullopt},
      {"/proxy/", "", std::nullopt},
      {"//health", "", "/health"},
      {"//health", "a=1&b=2", "/health?a=1&b=2"},
      {"/a/../health", "x", "/health?x"},
      {"", "", "/"},
      {"/./", "q", "/?q"},
      // The path is the decoded one: bytes that do not stand for themselves in a URL path are
      // escaped again, so that no line break reaches the header and the redirect leads back to
      // the same path.
      {"//\r\nSet-Cookie: x=1", "", "/%0D%0ASet-Cookie:%20x=1"},
      {"//a?b", "q", "/a%3Fb?q"},
      {"//100%", "", "/100%25"},
      {"//a#b", "", "/a%23b"},
      {"//\xC3\xA9\x00"sv, "", "/%C3%A9%00"},
      {"//a-._~!$&'()*+,;=:@b/", "", "/a-._~!$&'()*+,;=:@b/"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(redirectLocation(c.Path, c.Query), c.Location)
        << "path: \"" << c.Path << "\" query: \"" << c.Query << "\"";
  }
}

}  // namespace
}  // namespace engine
