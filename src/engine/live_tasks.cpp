#include "engine/live_tasks.hpp"

#include <atomic>

namespace engine {
namespace {
std::atomic<std::int64_t> liveTasks{0};
}  // namespace

LiveTask::LiveTask() { liveTasks.fetch_add(1, std::memory_order_relaxed); }

LiveTask::~LiveTask() {
  if (Active) {
    liveTasks.fetch_sub(1, std::memory_order_relaxed);
  }
}

LiveTask::LiveTask(LiveTask&& other) noexcept : Active(other.Active) { other.Active = false; }

LiveTask& LiveTask::operator=(LiveTask&& other) noexcept {
  if (this != &other) {
    if (Active) {
      liveTasks.fetch_sub(1, std::memory_order_relaxed);
    }
    Active = other.Active;
    other.Active = false;
  }
  return *this;
}

std::int64_t liveTaskCount() { return liveTasks.load(std::memory_order_relaxed); }

}  // namespace engine
