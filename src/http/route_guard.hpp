#pragma once
// The access checks in front of the routes that act: the navigation refusal, the origin refusal
// and the engine token on the CORS routes, the navigation refusal and the engine token on the
// WebSocket routes. They run before a route reads its body or dials anything, so a refused
// request has no effect at all, and its refusal does not wait for a body.
#include "http/access.hpp"
#include "http/refusal_log.hpp"
#include "http/router.hpp"

#include <string>

namespace engine {

/// The CORS layer of a route that acts (/proxy, /sse, /stream, /watch-spec, /tls-profiles): sets
/// the CORS headers and answers a preflight like enableCORS; then refuses a navigation from
/// another site (isForeignNavigation) with 403 {"error":"Navigation not allowed"}, an origin that
/// a list setting does not hold with 403 {"error":"Origin not allowed"}, and, when a token is
/// required, a missing or wrong "X-Torvex-Engine" header with 401 {"error":"Token required"}.
/// The refusals are plain error replies that keep the CORS headers, sent without reading the
/// request's body; only then is `next` called. Each refusal is recorded in `refusals` when given,
/// and so is a preflight of an origin that the list does not hold.
Handler enableGuardedCORS(AccessRules rules, Handler next, RefusalLog* refusals = nullptr);

/// The navigation refusal alone, for the routes without the CORS layer that act (/ws,
/// /watch-spec/ws): a navigation from another site gets 403 {"error":"Navigation not allowed"},
/// recorded in `refusals` when given; anything else reaches `next`.
Handler refuseForeignNavigations(Handler next, RefusalLog* refusals = nullptr);

/// For a route that answers every page but lets only listed origins read the answer (/health):
/// a request from an origin that a list setting does not hold is recorded in `refusals` as
/// "origin not allowed", so that the user sees which page tried to find the engine; `next`
/// answers it as before.
Handler noteUnlistedOrigins(OriginPolicy policy, Handler next, RefusalLog* refusals);

/// The token check of a same-origin HTTP route without the CORS layer: with `token` empty it
/// returns `next` itself; otherwise a missing or wrong "X-Torvex-Engine" header gets 401
/// {"error":"Token required"}, recorded in `refusals` when given.
Handler requireHeaderToken(std::string token, Handler next, RefusalLog* refusals = nullptr);

/// The token check of a WebSocket route (/ws, /watch-spec/ws). With `token` empty it returns
/// `next` itself. Otherwise a handshake without the right "token" query parameter gets 401
/// {"error":"Token required"}; an admitted one reaches `next` with every "token" parameter taken
/// out of its query and target and without any "X-Torvex-Engine" header, so the token never
/// travels on to a target and never shows in a log line. A refusal is recorded in `refusals` when
/// given.
Handler requireSocketToken(std::string token, Handler next, RefusalLog* refusals = nullptr);

}  // namespace engine
