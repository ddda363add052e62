#include "engine/live_tasks.hpp"

#include "base/assert.hpp"

#include <atomic>

namespace engine {
namespace {
std::atomic<std::int64_t> liveTasks{0};

// Ends the count of one active guard. Every decrement pairs with the increment of the guard that
// was active, so the count cannot drop below zero; if it did, the health report would be wrong.
void release() {
  const std::int64_t before = liveTasks.fetch_sub(1, std::memory_order_relaxed);
  ENGINE_ASSERT(before > 0, "a live task ends that was counted when it started");
}
}  // namespace

LiveTask::LiveTask() {
  liveTasks.fetch_add(1, std::memory_order_relaxed);
}

LiveTask::~LiveTask() {
  if (Active) {
    release();
  }
}

LiveTask::LiveTask(LiveTask&& other) noexcept : Active(other.Active) {
  other.Active = false;
}

LiveTask& LiveTask::operator=(LiveTask&& other) noexcept {
  if (this != &other) {
    if (Active) {
      release();
    }
    Active = other.Active;
    other.Active = false;
  }
  return *this;
}

std::int64_t liveTaskCount() {
  return liveTasks.load(std::memory_order_relaxed);
}

}  // namespace engine
