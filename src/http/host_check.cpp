/*
 * Splits a Host value into name and port part, checks the port's form, then compares the name with
 * a fixed list.
 */
#include "http/host_check.hpp"

#include "http/message.hpp"

#include <algorithm>
#include <array>

namespace engine {

bool isLoopbackHost(std::string_view host) {
  if (host.empty()) {
    return true;
  }
  std::string_view name = host;
  // A bracketed name contains colons itself, so it is cut after its "]", brackets included, and
  // not at the first colon.
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return false;
    }
    // From here on `host` holds only the part after the name, with its colon.
    host = rest;
  } else {
    auto colon = name.find(':');
    host = colon == std::string_view::npos ? std::string_view{} : name.substr(colon);
    name = name.substr(0, colon);
  }
  // What follows the name must be empty or ":" and digits.
  if (!host.empty()) {
    std::string_view port = host.substr(1);
    // True for no digits as well, so "localhost:" passes; the port's range is not checked.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  static constexpr std::array<std::string_view, 3> loopbackNames = {"localhost", "127.0.0.1",
                                                                    "[::1]"};
  return std::any_of(loopbackNames.begin(), loopbackNames.end(),
                     [&](std::string_view n) { return equalsIgnoreCase(n, name); });
}

}  // namespace engine
