#pragma once
// Who may make the engine act: the refusal of navigations from other sites, the origin refusal of
// the acting routes and the optional engine token (ENGINE_TOKEN). Pure, no I/O.
//
// A browser sends a "simple" cross-origin request (a POST with a text/plain body, say) without
// asking first; the missing "Access-Control-Allow-Origin" only hides the answer from the page,
// the request itself has its effect. So an acting route refuses an origin that the list does not
// hold before it reads the body. The token is the one protection that also holds under the
// default "*" and against other programs and users of the machine.
//
// A navigation (a form posted by another site, a link, a frame) is refused whatever the settings:
// its answer would open as a document of the engine's own origin, where a script of the target's
// answer could read everything else that this origin may read.
#include "http/cors.hpp"
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// The header that carries the engine token on HTTP routes.
inline constexpr std::string_view engineTokenHeader = "X-Torvex-Engine";

/// The query parameter that carries the engine token on WebSocket handshakes, where a page
/// cannot set headers.
inline constexpr std::string_view engineTokenParameter = "token";

/// What a request must show to use a route that acts (relays, registers a watch).
struct AccessRules {
  OriginPolicy Origins;
  std::string Token;  ///< ENGINE_TOKEN; empty when no token is required
};

enum class AccessRefusal { None, NavigationNotAllowed, OriginNotAllowed, TokenRequired };

/// True when the request is a navigation that does not come from a page of the engine's own
/// origin: "Sec-Fetch-Mode: navigate", or a "Sec-Fetch-Dest" of document, iframe, frame, embed or
/// object, while "Sec-Fetch-Site" is anything but "same-origin" (absent included). Values are
/// compared without regard to letter case. fetch() and XMLHttpRequest of a page (modes cors,
/// no-cors, same-origin; destination empty) and tools that send no such header are no navigation.
bool isForeignNavigation(const HeaderList& requestHeaders);

/// True when `rules` hold a list of origins and the request's first "Origin" header is present,
/// not empty and not in the list.
bool isRefusedOrigin(const OriginPolicy& policy, const HeaderList& requestHeaders);

/// The decision for an HTTP request to an acting route: a navigation from another site first, then
/// an unlisted origin, then a missing or wrong token in "X-Torvex-Engine" when a token is required.
AccessRefusal checkAccess(const AccessRules& rules, const HeaderList& requestHeaders);

/// True when `given` equals the non-empty `expected`. The time taken depends only on the length
/// of `given`, never on where the texts differ or on the length of `expected`.
bool tokenMatches(std::string_view expected, std::string_view given);

/// A raw query split into the engine token and the rest.
struct QueryToken {
  std::optional<std::string> Token;  ///< value of the first readable "token" parameter, decoded
  std::string Rest;                  ///< the raw query without any "token" parameter
};

/// Takes the "token" parameters out of a raw query. Parameters are split at '&'; names and values
/// are read with '+' as a space and %XX escapes; a pair holding ';' or a bad escape is no token
/// and stays in Rest as it was, like every other parameter.
QueryToken takeQueryToken(std::string_view rawQuery);

}  // namespace engine
