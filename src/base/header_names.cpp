/*
 * Rewrites header names to one spelling and tests them against the hop-by-hop list, using ASCII
 * case rules throughout.
 */
#include "base/header_names.hpp"

#include "base/text.hpp"
#include "base/token.hpp"

#include <algorithm>

namespace engine {

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), isTokenByte)) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperAscii(c) : lowerAscii(c);
    // Set again after each '-', so "a--b" becomes "A--B"; a digit there uses the capital up.
    upper = c == '-';
  }
  return out;
}

bool isHopByHopHeader(std::string_view name) {
  return std::any_of(hopByHopHeaders.begin(), hopByHopHeaders.end(),
                     [&](std::string_view h) { return equalsIgnoreCase(h, name); });
}

}  // namespace engine
