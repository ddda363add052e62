/*
 * Takes each request through a fixed order of checks, where the first that applies gives the
 * answer: Host, the "*" target, an unclean path, exact routes, prefix routes, and last the 404.
 * CORS headers are set inside a wrapped route's handler, so the router itself adds none to its own
 * answers.
 */
#include "http/router.hpp"

#include "http/error_reply.hpp"
#include "http/host_check.hpp"
#include "http/path.hpp"

namespace engine {

Handler enableCORS(OriginPolicy policy, Handler next) {
  return [policy = std::move(policy), next = std::move(next)](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    // Set before the branch, so that the preflight's 204 and the answer of `next` both get them.
    applyCORSHeaders(policy, r.Headers, w.header());
    if (r.Method == "OPTIONS") {
      // A browser keeps the preflight's answer this long, so a page's JSON calls pay one round
      // trip each instead of two.
      w.header().push_back(Header{"Access-Control-Max-Age", std::string(preflightMaxAgeSeconds)});
      w.writeHeader(204);
      co_return;
    }
    co_await next(w, r);
  };
}

// A suspended handler still reads its captures from the closure held here, so adding a route while
// requests run could move it away under them.
void Router::handle(std::string path, Handler handler) {
  Routes.emplace_back(std::move(path), std::move(handler));
}

void Router::handlePrefix(std::string prefix, Handler handler) {
  PrefixRoutes.emplace_back(std::move(prefix), std::move(handler));
}

boost::asio::awaitable<void> Router::route(ResponseWriter& w, Request& r) const {
  if (!isLoopbackHost(headerValue(r.Headers, "Host"))) {
    if (Refusals != nullptr) {
      Refusals->record(RefusalReason::HostNotAllowed, r.Path, headerValue(r.Headers, "Origin"));
    }
    r.refuseBody();
    co_await respondPlainError(w, 403, R"({"error":"Host not allowed"})");
    co_return;
  }
  if (r.Target == "*") {
    if (r.Version >= 11) {
      setHeader(w.header(), "Connection", "close");
    }
    w.writeHeader(400);
    co_return;
  }
  if (auto location = redirectLocation(r.Path, r.RawQuery)) {
    setHeader(w.header(), "Location", *location);
    w.writeHeader(307);
    co_return;
  }
  for (const auto& [path, handler] : Routes) {
    if (path == r.Path) {
      co_await handler(w, r);
      co_return;
    }
  }
  // The first registered match wins, not the longest. With the prefix "/things/", "/things/7"
  // matches, but "/things/" itself goes on to the 404.
  for (const auto& [prefix, handler] : PrefixRoutes) {
    if (r.Path.size() > prefix.size() && r.Path.starts_with(prefix)) {
      co_await handler(w, r);
      co_return;
    }
  }
  co_await respondPlainError(w, 404, "404 page not found");
}

}  // namespace engine
