#include "watch/watcher.hpp"

#include "asio/token.hpp"
#include "engine/live_tasks.hpp"
#include "log/logger.hpp"
#include "watch/file_status.hpp"
#include "watch/watched_file.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

namespace asio = boost::asio;

TickSchedule::TickSchedule(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::duration period)
    : Due(start + period), Period(period) {}

bool TickSchedule::takeIfDue(std::chrono::steady_clock::time_point now) {
  if (now < Due) {
    return false;
  }
  const auto missed = (now - Due) / Period;
  Due += Period * (missed + 1);
  return true;
}

namespace {

// Ticks of all loops fall on one grid of this step, so that many watched files share timer
// wake-ups instead of waking the engine once per file and second.
constexpr std::chrono::milliseconds tickGrid{10};

std::chrono::steady_clock::time_point alignedStart(std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  const Duration grid = std::chrono::duration_cast<Duration>(tickGrid);
  const Duration sinceEpoch = now.time_since_epoch();
  return std::chrono::steady_clock::time_point(((sinceEpoch + grid - Duration(1)) / grid) * grid);
}

}  // namespace

SteadyTicker::SteadyTicker(asio::any_io_executor executor,
                           std::chrono::steady_clock::duration period)
    : Timer(std::move(executor)),
      Schedule(alignedStart(std::chrono::steady_clock::now()), period) {}

asio::awaitable<void> SteadyTicker::next() {
  while (!Schedule.takeIfDue(std::chrono::steady_clock::now())) {
    Timer.expires_at(Schedule.due());
    auto [error] = co_await Timer.async_wait(token);
    if (error) {
      co_return;  // cancelled: the loop is stopping
    }
  }
}

void SteadyTicker::cancel() {
  Timer.cancel();
}

namespace {

asio::thread_pool& blockingPool() {
  // Never destroyed: stopBlockingReads() is the only way it ends.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace

asio::any_io_executor blockingExecutor() {
  return blockingPool().get_executor();
}

void stopBlockingReads() {
  blockingPool().stop();
  blockingPool().join();
}

std::int64_t wallClockMs() {
  using namespace std::chrono;
  return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

namespace {

asio::awaitable<SpecNoticeRead> readOnBlockingPool(std::shared_ptr<const WatchedFile> entry,
                                                   std::shared_ptr<const SpecFileRules> rules,
                                                   std::int64_t timestampMs) {
  co_return readChangeNotice(entry->FilePath, *rules, entry->CollectionID, timestampMs);
}

// One poll after a tick: status, the strict "later than" test, the read and the broadcast.
asio::awaitable<void> pollOnce(const std::shared_ptr<WatchedFile>& entry, WatcherLoopDeps& deps) {
  const FileStatusResult status = statFile(entry->FilePath);
  if (!status.ModTime || *status.ModTime <= entry->LastModTime) {
    // Missing or unreachable file, or no advance (an older copy leaves LastModTime alone).
    co_return;
  }
  // Taken as seen before the read, so a failed read is not retried for the same change.
  entry->LastModTime = *status.ModTime;

  // The notice is built on the blocking pool, straight from the file; the hub then hands the
  // one string to every member.
  SpecNoticeRead read = co_await asio::co_spawn(
      deps.ReadExecutor, readOnBlockingPool(entry, deps.Rules, deps.NowMs()), asio::use_awaitable);
  if (!read.TooLarge.empty()) {
    logWarn("spec file too large, change not broadcast",
            {{"file", entry->FilePath}, {"error", read.TooLarge}});
    co_return;
  }
  if (!read.Notice) {
    logWarn("error reading updated spec file", {{"error", read.Error}});
    co_return;
  }
  logInfo("spec file modified! Broadcasting to WebSocket clients", {{"file", entry->FilePath}});
  co_await deps.Hub->broadcast(std::move(*read.Notice));
}

}  // namespace

asio::awaitable<void> runFileWatcherLoop(std::shared_ptr<WatchedFile> entry, WatcherLoopDeps deps) {
  LiveTask live;
  // Waits for the stop signal once and wakes the loop from its tick wait. It shares the loop's
  // executor, so it runs either while the loop waits for a tick (and wakes it) or while the loop
  // is busy polling (and the loop sees the fired signal before its next wait).
  auto stopWaiter = [entry, ticker = deps.Tick]() -> asio::awaitable<void> {
    co_await entry->StopChan.wait();
    ticker->cancel();
  };
  asio::co_spawn(co_await asio::this_coro::executor, stopWaiter, asio::detached);

  while (!entry->StopChan.fired()) {
    try {
      co_await deps.Tick->next();
      if (entry->StopChan.fired()) {
        break;
      }
      co_await pollOnce(entry, deps);
    } catch (const std::exception& error) {
      // Only resource exhaustion gets here; the watch stays and the next tick tries again.
      logError("file watcher poll failed", {{"file", entry->FilePath}, {"error", error.what()}});
    }
  }
  logInfo("file watcher stopped", {{"file", entry->FilePath}});
}

void startFileWatcherLoop(asio::any_io_executor executor, std::shared_ptr<WatchedFile> entry,
                          WsHub& hub, std::shared_ptr<const SpecFileRules> rules) {
  // The loop and its stop waiter must not run at the same time: they get a strand of their own.
  // The loop outlives the request that starts it, so the strand is made on the I/O context under
  // that request's strand when there is one, not on top of the request's strand.
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  const auto* requestStrand = executor.target<IoStrand>();
  asio::any_io_executor strand =
      requestStrand != nullptr
          ? asio::any_io_executor(asio::make_strand(requestStrand->get_inner_executor()))
          : asio::any_io_executor(asio::make_strand(executor));
  WatcherLoopDeps deps;
  deps.Tick = std::make_shared<SteadyTicker>(strand, std::chrono::seconds(1));
  deps.Hub = &hub;
  deps.NowMs = wallClockMs;
  deps.ReadExecutor = blockingExecutor();
  deps.Rules = std::move(rules);
  asio::co_spawn(strand, runFileWatcherLoop(std::move(entry), std::move(deps)),
                 [](const std::exception_ptr&) {});
}

}  // namespace engine
