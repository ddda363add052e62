/*
 * Keeps a counter raised by one for as long as a route's handler runs, also while it is suspended
 * or throws.
 */
#include "http/route_counts.hpp"

#include <utility>

namespace engine {

Handler countWhileRunning(std::atomic<std::int64_t>& counter, Handler next) {
  return [&counter, next = std::move(next)](ResponseWriter& w,
                                            Request& r) -> boost::asio::awaitable<void> {
    CountedRun running(counter);
    co_await next(w, r);
  };
}

}  // namespace engine
