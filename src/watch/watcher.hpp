#pragma once
// The watcher loop of one registry entry: once a second it queries the file's status, and when
// the modification time has moved strictly forward it checks the file again and reads it into its
// change notice (watched_file.hpp, on the blocking pool, off the event-loop threads) and broadcasts
// the notice to the change hub. A file past the size cap is skipped with a WARN line. It ends when
// the entry's stop signal fires. Idle cost: one status query per file per second, no thread per
// loop.
#include "watch/hub.hpp"
#include "watch/registry.hpp"
#include "watch/watched_file_rules.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

/// Source of a loop's periodic ticks. Used from one executor (the loop's) only.
class Ticker {
 public:
  virtual ~Ticker() = default;
  /// Completes at the next tick. Ticks that fall due while nobody waits do not pile up: at most
  /// one is delivered at once, the others are dropped.
  virtual boost::asio::awaitable<void> next() = 0;
  /// Ends a pending next() early (the loop is stopping); no effect when none is pending.
  virtual void cancel() = 0;
};

/// The schedule of a periodic ticker: tick k falls due at start + k * period.
class TickSchedule {
 public:
  TickSchedule(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::duration period);

  /// When the next tick falls due.
  std::chrono::steady_clock::time_point due() const { return Due; }

  /// If a tick is due at `now`, takes it, drops every other tick already due, and returns true;
  /// the next tick then stays on the original phase. Otherwise returns false.
  bool takeIfDue(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point Due;
  std::chrono::steady_clock::duration Period;
};

/// A ticker on the steady clock; its first tick comes one period after construction.
class SteadyTicker final : public Ticker {
 public:
  SteadyTicker(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period);
  boost::asio::awaitable<void> next() override;
  void cancel() override;

 private:
  boost::asio::steady_timer Timer;
  TickSchedule Schedule;
};

/// What a watcher loop uses of the world; tests substitute the ticker, the hub and the clock.
struct WatcherLoopDeps {
  std::shared_ptr<Ticker> Tick;                ///< the loop's ticks
  WsHub* Hub = nullptr;                        ///< where change notices go
  std::function<std::int64_t()> NowMs;         ///< wall clock for the notice's "timestamp"
  boost::asio::any_io_executor ReadExecutor;   ///< where whole-file reads run (may block)
  std::shared_ptr<const SpecFileRules> Rules;  ///< what may be read, the size cap
};

/// The executor of the small thread pool, shared by all loops, that runs blocking file reads.
boost::asio::any_io_executor blockingExecutor();

/// Stops the blocking pool and waits for a read in progress. Call at shutdown, after the event
/// loop has stopped and before the io_context is destroyed: a read finishing later would hand its
/// result to a destroyed io_context. Loops that read afterwards wait forever.
void stopBlockingReads();

/// Milliseconds since the Unix epoch on the wall clock.
std::int64_t wallClockMs();

/// The loop itself, until `entry->StopChan` fires (then it logs "file watcher stopped"). Holds
/// a LiveTask guard while it runs. Reads `entry` without any lock. Does not throw. Must run on a
/// strand or a single-threaded executor: a companion task on the same executor waits for the
/// stop signal once, for the whole life of the loop, and cuts the pending tick wait short, so a
/// tick costs one timer wait and one status query.
boost::asio::awaitable<void> runFileWatcherLoop(std::shared_ptr<WatchedFile> entry,
                                                WatcherLoopDeps deps);

/// Starts the loop of `entry` as a task of its own, on a new strand of the io_context behind
/// `executor`, with a 1-second steady ticker (ticks of all loops on a common 10 ms grid), `hub`
/// (which must outlive the loop), `rules`, the wall clock and the blocking pool. Returns at once.
void startFileWatcherLoop(boost::asio::any_io_executor executor, std::shared_ptr<WatchedFile> entry,
                          WsHub& hub, std::shared_ptr<const SpecFileRules> rules);

}  // namespace engine
