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
  });
  for (const auto& c : cases) {
    EXPECT_EQ(redirectLocation(c.Path, c.Query), c.Location)
        << "path: \"" << c.Path << "\" query: \"" << c.Query << "\"";
  }
}

}  // namespace
}  // namespace engine
