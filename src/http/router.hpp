#pragma once
// Exact route table, the router's own answers ("*", unclean paths, unknown paths) and the CORS
// layer that wraps the browser-facing routes.
#include "http/cors.hpp"
#include "http/exchange.hpp"
#include "http/refusal_log.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace engine {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

/// How long a browser may keep a preflight's answer: "Access-Control-Max-Age" on every 204.
inline constexpr std::string_view preflightMaxAgeSeconds = "600";

/// Wraps `next` in the CORS layer: sets the six CORS headers by `policy`, answers a preflight
/// (method exactly "OPTIONS") with 204 and "Access-Control-Max-Age" itself, otherwise calls
/// `next`.
Handler enableCORS(OriginPolicy policy, Handler next);

/// Maps clean, exact paths to handlers. Read-only once serving starts.
class Router {
 public:
  /// `refusals`, when given, records every request refused by the Host rule; it must outlive
  /// the router.
  explicit Router(RefusalLog* refusals = nullptr) : Refusals(refusals) {}

  void handle(std::string path, Handler handler);

  /// Routes every path that starts with `prefix` and goes on beyond it (a resource's own path,
  /// "/things/<id>") to `handler`, after the exact routes.
  void handlePrefix(std::string prefix, Handler handler);

  /// Answers one request: a Host that does not name the loopback interface gets 403, "*" 400, an
  /// unclean path a 307 to its clean form, an unknown path the plain 404, everything else its
  /// route's handler.
  boost::asio::awaitable<void> route(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> Routes;
  std::vector<std::pair<std::string, Handler>> PrefixRoutes;
  RefusalLog* Refusals = nullptr;
};

}  // namespace engine
