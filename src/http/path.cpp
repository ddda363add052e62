#include "http/path.hpp"

#include <vector>

namespace engine {

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  // Split into segments, dropping empty and "." ones and letting ".." remove the one before it;
  // a ".." at the root has nothing to remove and is dropped.
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") {
      continue;
    }
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
      continue;
    }
    segments.push_back(segment);
  }

  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) {
    return "/";
  }
  if (path.back() == '/') {
    clean += '/';
  }
  return clean;
}

std::optional<std::string> redirectLocation(std::string_view path, std::string_view rawQuery) {
  std::string clean = cleanPath(path);
  if (clean == path) {
    return std::nullopt;
  }
  if (!rawQuery.empty()) {
    clean += '?';
    clean += rawQuery;
  }
  return clean;
}

}  // namespace engine
