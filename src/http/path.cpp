#include "http/path.hpp"

#include "base/uri_chars.hpp"

#include <vector>

namespace engine {
namespace {

// Bytes that stand for themselves in a URL path: those of a path segment, and '/'.
bool isPathByte(unsigned char c) {
  return isPchar(c) || c == '/';
}

// The path is the decoded one and may hold any byte: written raw into "Location", a line break
// would end the header (and start one of the sender's choosing), a '?' or '#' would cut the path,
// and a '%' would be decoded a second time. Every byte that does not stand for itself is written
// as %XX instead.
void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (isPathByte(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
}

}  // namespace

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
  const std::string clean = cleanPath(path);
  if (clean == path) {
    return std::nullopt;
  }
  std::string location;
  location.reserve(clean.size() + 1 + rawQuery.size());
  appendEscapedPath(location, clean);
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  return location;
}

}  // namespace engine
