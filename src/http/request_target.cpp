#include "http/request_target.hpp"

#include "base/form_escape.hpp"

namespace engine {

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
  auto path = percentUnescape(rawPath);
  if (!path) {
    return std::nullopt;
  }
  if (path->empty()) {
    *path = "/";
  }
  return std::pair<std::string, std::string>{std::move(*path), std::string(query)};
}

}  // namespace engine
