/*
 * Decides from a request's headers alone whether it may reach an acting route, and separates the
 * engine token from a raw query string. checkAccess runs its tests in a fixed order and returns
 * the first refusal that applies. The query path is separate: takeQueryToken only extracts the
 * token and compares nothing, so its caller still has to check the result. Nothing here keeps
 * state between calls.
 */
#include "http/access.hpp"

#include "base/form_escape.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace engine {
namespace {

/// The request destinations that open a document or a plug-in: what a navigation loads.
constexpr std::array<std::string_view, 5> documentDestinations = {"document", "iframe", "frame",
                                                                  "embed", "object"};

}  // namespace

bool isForeignNavigation(const HeaderList& requestHeaders) {
  const std::string_view mode = headerValue(requestHeaders, "Sec-Fetch-Mode");
  const std::string_view dest = headerValue(requestHeaders, "Sec-Fetch-Dest");
  const bool navigation =
      equalsIgnoreCase(mode, "navigate") ||
      std::any_of(documentDestinations.begin(), documentDestinations.end(),
                  [dest](std::string_view d) { return equalsIgnoreCase(dest, d); });
  return navigation &&
         !equalsIgnoreCase(headerValue(requestHeaders, "Sec-Fetch-Site"), "same-origin");
}

bool isRefusedOrigin(const OriginPolicy& policy, const HeaderList& requestHeaders) {
  return !isOriginAllowed(policy, requestHeaders);
}

AccessRefusal checkAccess(const AccessRules& rules, const HeaderList& requestHeaders) {
  // Comes first, so neither a listed origin nor a correct token lets a foreign navigation through.
  if (isForeignNavigation(requestHeaders)) {
    return AccessRefusal::NavigationNotAllowed;
  }
  if (isRefusedOrigin(rules.Origins, requestHeaders)) {
    return AccessRefusal::OriginNotAllowed;
  }
  // The empty test must stay: tokenMatches is false for an empty expected token, so without it
  // every request would be refused when no token is set.
  if (!rules.Token.empty() &&
      !tokenMatches(rules.Token, headerValue(requestHeaders, engineTokenHeader))) {
    return AccessRefusal::TokenRequired;
  }
  return AccessRefusal::None;
}

bool tokenMatches(std::string_view expected, std::string_view given) {
  // Also keeps the modulo below from dividing by zero.
  if (expected.empty()) {
    return false;
  }
  // Every byte of `given` is compared, against `expected` repeated, and the differences are
  // gathered without a branch: no early exit tells a caller how much of its guess was right.
  unsigned difference = expected.size() == given.size() ? 0U : 1U;
  // With expected "abc" and given "abcabc" every byte matches, and only the 1 set for the unequal
  // lengths makes the result false.
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned>(static_cast<unsigned char>(expected[i % expected.size()]) ^
                                        static_cast<unsigned char>(given[i]));
  }
  return difference == 0;
}

// For example, "a=1&token=x&b=2&token=y" gives Token "x" and Rest "a=1&b=2".
QueryToken takeQueryToken(std::string_view rawQuery) {
  QueryToken result;
  if (rawQuery.empty()) {
    return result;
  }
  // Tracks kept pairs because Rest may still be empty after an empty one: "&a=1" must keep its
  // leading '&'.
  bool kept = false;
  std::string_view rest = rawQuery;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    bool isToken = false;
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      const std::size_t eq = pair.find('=');
      std::optional<std::string> name = formUnescape(pair.substr(0, eq));
      std::optional<std::string> value =
          formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      isToken = name && value && *name == engineTokenParameter;
      // Later tokens are dropped from Rest too, but the first value stands.
      if (isToken && !result.Token) {
        result.Token = std::move(*value);
      }
    }
    if (!isToken) {
      if (kept) {
        result.Rest.push_back('&');
      }
      result.Rest.append(pair);
      kept = true;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  return result;
}

}  // namespace engine
