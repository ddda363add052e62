#pragma once
// Properties of path cleaning and of the router's 307 redirect, shared by the path target and the
// request-head target.
#include "fuzz_support.hpp"
#include "http/path.hpp"
#include "http/request_target.hpp"

#include <string>
#include <string_view>

namespace engine::fuzz {

/// True for a query as a request head can carry it: printable ASCII without blanks and '#'.
inline bool isTargetQuery(std::string_view query) {
  for (char c : query) {
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      return false;
    }
  }
  return true;
}

/// cleanPath gives a rooted path without empty, "." or ".." segments that is its own clean form
/// and keeps a trailing slash. For a `rawQuery` that passes isTargetQuery, a redirect comes
/// exactly for unclean paths, its Location holds no byte that could break the answer head, and
/// requesting that Location reaches the clean path and the same query without a second redirect.
inline void checkPathAndRedirect(std::string_view path, std::string_view rawQuery) {
  const std::string clean = cleanPath(path);
  ENGINE_FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  ENGINE_FUZZ_CHECK(cleanPath(clean) == clean);
  ENGINE_FUZZ_CHECK(clean.find("//") == std::string::npos);
  ENGINE_FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  ENGINE_FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  ENGINE_FUZZ_CHECK(clean.size() <= path.size() + 1);
  if (path.ends_with('/')) {
    ENGINE_FUZZ_CHECK(clean.ends_with('/'));
  }

  const auto location = redirectLocation(path, rawQuery);
  ENGINE_FUZZ_CHECK(location.has_value() == (clean != path));
  if (!location || !isTargetQuery(rawQuery)) {
    return;
  }
  for (char c : *location) {
    ENGINE_FUZZ_CHECK(c > 0x20 && c < 0x7F);
  }
  const auto followed = splitTarget(*location);
  ENGINE_FUZZ_CHECK(followed.has_value());
  ENGINE_FUZZ_CHECK(followed->first == clean && followed->second == rawQuery);
  ENGINE_FUZZ_CHECK(!redirectLocation(followed->first, followed->second).has_value());
}

}  // namespace engine::fuzz
