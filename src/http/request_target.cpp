#include "http/request_target.hpp"
#include "base/hex.hpp"

namespace engine {
namespace {

/// Percent-decodes a request path; nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) {
      return std::nullopt;
    }
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (target.empty()) {
    return std::nullopt;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return std::nullopt;
    }
    rest.remove_prefix(scheme + 3);
    auto pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) {
      return std::pair<std::string, std::string>{"/", ""};
    }
    rest.remove_prefix(pathStart);
  }
  std::string_view rawPath = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  auto path = unescapePath(rawPath);
  if (!path) {
    return std::nullopt;
  }
  if (path->empty()) {
    *path = "/";
  }
  return std::pair<std::string, std::string>{std::move(*path), std::string(query)};
}

}  // namespace engine
