#pragma once
// Counter of the engine's live concurrent tasks, read by the health report ("goroutines").
// Every task the engine starts (the main task, the accept loop, each connection, each pooled
// outbound connection, watcher loops, tunnel pumps) holds a LiveTask guard for its whole life.
#include <cstdint>

namespace engine {

/// RAII guard: counts one live task from construction to destruction. Movable, not copyable.
/// Thread safety: may be created and destroyed on any thread.
class LiveTask {
 public:
  LiveTask();
  ~LiveTask();
  LiveTask(LiveTask&& other) noexcept;
  LiveTask& operator=(LiveTask&& other) noexcept;
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;

 private:
  bool Active = true;
};

/// Number of LiveTask guards alive right now (a snapshot).
std::int64_t liveTaskCount();

}  // namespace engine
