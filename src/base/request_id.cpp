/*
 * Builds identifiers from the wall clock and one atomic counter shared by all threads.
 */
#include "base/request_id.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace engine {
namespace {

std::atomic<std::uint64_t> requestCounter{0};

}  // namespace

std::string nextRequestID() {
  // fetch_add returns the value before the addition, so the + 1 makes the first number 1. Relaxed
  // order is enough, since no other data is published through the counter.
  const std::uint64_t n = requestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Floor modulo, so a clock before 1970 still gives 0..99999.
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(now).count();
  const std::int64_t rem = ((ms % 100000) + 100000) % 100000;
  std::string id = "req-";
  id += std::to_string(rem);
  id += '-';
  id += std::to_string(n);
  return id;
}

}  // namespace engine
