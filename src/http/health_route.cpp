/*
 * Answers with a JSON report built from the live task count and the time, whatever the request
 * holds.
 */
#include "http/health_route.hpp"

#include "engine/health.hpp"
#include "engine/live_tasks.hpp"

#include <chrono>

namespace engine {

boost::asio::awaitable<void> handleHealth(ResponseWriter& w, Request& /*r*/, bool tokenRequired) {
  auto now = std::chrono::system_clock::now();
  // Milliseconds since the epoch, hence the system clock, not the steady one.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string body = healthReportJSON(liveTaskCount(), ms, tokenRequired);
  setHeader(w.header(), "Content-Type", "application/json");
  w.writeHeader(200);
  co_await w.write(body);
}

}  // namespace engine
