#pragma once
// Live counts of the long-running routes for the status page: relays in flight on /proxy and
// /stream, event streams on /sse, open tunnels on /ws. Each is counted by a guard that lives as
// long as the route's handler, so a count can never leak.
#include "http/router.hpp"

#include <atomic>
#include <cstdint>

namespace engine {

/// The counters; made once by main, outliving the router.
struct RouteCounts {
  std::atomic<std::int64_t> Proxy{0};
  std::atomic<std::int64_t> Stream{0};
  std::atomic<std::int64_t> Sse{0};
  std::atomic<std::int64_t> Tunnels{0};
};

/// RAII guard: adds one to `counter` from construction to destruction.
class CountedRun {
 public:
  explicit CountedRun(std::atomic<std::int64_t>& counter) : Counter(counter) { ++Counter; }
  ~CountedRun() { --Counter; }
  CountedRun(const CountedRun&) = delete;
  CountedRun& operator=(const CountedRun&) = delete;

 private:
  std::atomic<std::int64_t>& Counter;
};

/// `next`, counted in `counter` while it runs.
Handler countWhileRunning(std::atomic<std::int64_t>& counter, Handler next);

}  // namespace engine
