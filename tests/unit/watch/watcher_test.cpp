#include "watch/watcher.hpp"

#include "engine/live_tasks.hpp"
#include "support/async_test.hpp"
#include "watch/change_notice.hpp"
#include "watch_test_support.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using watchtest::setModTime;
using watchtest::TempFolder;
using watchtest::writeFile;

TEST(TickSchedule, DeliversAtMostOnePendingTickAndKeepsPhase) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds At;  // since t0
    bool Ticks;
    std::chrono::milliseconds NextDue;  // since t0
  };
  // The first tick is one period after the start; a poll that overran 3.5 periods gets one
  // immediate tick, and the one after that stays on the whole-second grid.
  const Step steps[] = {
      {0ms, false, 1000ms},    {999ms, false, 1000ms}, {1000ms, true, 2000ms},
      {1500ms, false, 2000ms}, {5500ms, true, 6000ms}, {5600ms, false, 6000ms},
      {6000ms, true, 7000ms},
  };
  TickSchedule schedule(t0, 1s);
  for (const auto& step : steps) {
    EXPECT_EQ(schedule.takeIfDue(t0 + step.At), step.Ticks) << step.At.count();
    EXPECT_EQ(schedule.due(), t0 + step.NextDue) << step.At.count();
  }
}

// A ticker driven by the test. The test delivers a tick and waits until the loop has finished
// the poll it caused (the loop waits for its next tick again), so nothing depends on time.
class ManualTicker final : public Ticker {
 public:
  explicit ManualTicker(asio::any_io_executor executor)
      : Wake(executor, asio::steady_timer::time_point::max()),
        Parked(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> next() override {
    if (Pending) {
      Pending = false;
      co_return;
    }
    ++Waits;
    Parked.cancel();
    Wake.expires_at(asio::steady_timer::time_point::max());
    co_await Wake.async_wait(asio::as_tuple(asio::use_awaitable));
    Pending = false;  // taken, or the wait was cancelled because the loop is stopping
  }

  void cancel() override { Wake.cancel(); }

  /// Waits until the loop has started waiting `count` times in all.
  asio::awaitable<void> untilWaits(int count) {
    while (Waits < count) {
      Parked.expires_at(asio::steady_timer::time_point::max());
      co_await Parked.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  /// Delivers one tick to the waiting loop and returns once the poll it causes is complete.
  asio::awaitable<void> tick() {
    const int before = Waits;
    Pending = true;
    Wake.cancel();
    co_await untilWaits(before + 1);
  }

  int Waits = 0;

 private:
  asio::steady_timer Wake;
  asio::steady_timer Parked;
  bool Pending = false;
};

class RecordingMember final : public HubMember {
 public:
  asio::awaitable<bool> writeText(std::string_view message) override {
    Received.emplace_back(message);
    co_return true;
  }
  void close() override {}
  std::vector<std::string> Received;
};

constexpr std::int64_t fixedNowMs = 1'700'000'000'000;

// One loop on a test hub with a manual ticker and a fixed clock, watching a file in a fresh
// folder whose modification time the test sets exactly.
class WatcherLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    Path = Folder.file("api.yaml");
    writeFile(Path, "v1");
    ASSERT_TRUE(setModTime(Path, 1000, 500));
    Entry = std::make_shared<WatchedFile>();
    Entry->FilePath = Path;
    Entry->CollectionID = "col-7";
    Entry->LastModTime = FileTime{1000, 500};
  }

  // Runs the loop and `script` side by side; the loop must have ended when the script returns.
  void run(std::function<asio::awaitable<void>(ManualTicker&)> script) {
    auto ticker = std::make_shared<ManualTicker>(Io.get_executor());
    ManualTicker& ticks = *ticker;
    WatcherLoopDeps deps;
    deps.Tick = ticker;
    deps.Hub = &Hub;
    deps.NowMs = [] { return fixedNowMs; };
    deps.ReadExecutor = blockingExecutor();
    deps.Rules = std::make_shared<const SpecFileRules>(specFileRules());
    const std::int64_t tasksBefore = liveTaskCount();
    asio::co_spawn(Io, runFileWatcherLoop(Entry, std::move(deps)),
                   [this](std::exception_ptr) { LoopEnded = true; });
    auto body = [&]() -> asio::awaitable<void> {
      co_await Hub.join(Member);
      co_await ticks.untilWaits(1);
      co_await script(ticks);
      Entry->StopChan.fire();
      while (!LoopEnded) {
        asio::steady_timer pause(Io, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    };
    testsupport::runWithin(Io, body());
    EXPECT_TRUE(LoopEnded);
    EXPECT_EQ(liveTaskCount(), tasksBefore);
  }

  std::string notice(const std::string& content) const {
    return buildChangeNotice("col-7", Path, content, fixedNowMs);
  }

  asio::io_context Io;
  TempFolder Folder;
  std::string Path;
  std::shared_ptr<WatchedFile> Entry;
  WsHub Hub;
  std::shared_ptr<RecordingMember> Member = std::make_shared<RecordingMember>();
  bool LoopEnded = false;
};

TEST_F(WatcherLoop, AnnouncesOnlyStrictAdvancesOfTheModificationTime) {
  run([&](ManualTicker& ticks) -> asio::awaitable<void> {
    co_await ticks.tick();  // unchanged
    writeFile(Path, "same time, new content");
    setModTime(Path, 1000, 500);
    co_await ticks.tick();
    setModTime(Path, 999, 0);  // an older copy
    co_await ticks.tick();
    EXPECT_TRUE(Member->Received.empty());
    EXPECT_EQ(Entry->LastModTime, (FileTime{1000, 500}));

    setModTime(Path, 1000, 501);  // one nanosecond later
    co_await ticks.tick();
    co_await ticks.tick();  // already seen
    EXPECT_EQ(Member->Received, (std::vector<std::string>{notice("same time, new content")}));
    EXPECT_EQ(Entry->LastModTime, (FileTime{1000, 501}));
  });
}

TEST_F(WatcherLoop, SeveralSavesBetweenPollsGiveOneNoticeWithTheLastContent) {
  run([&](ManualTicker& ticks) -> asio::awaitable<void> {
    writeFile(Path, "save 1");
    setModTime(Path, 2000, 0);
    writeFile(Path, "save 2 <&>");
    setModTime(Path, 2001, 0);
    co_await ticks.tick();
    EXPECT_EQ(Member->Received, (std::vector<std::string>{notice("save 2 <&>")}));
  });
}

TEST_F(WatcherLoop, TouchAnnouncesUnchangedContent) {
  run([&](ManualTicker& ticks) -> asio::awaitable<void> {
    setModTime(Path, 3000, 0);
    co_await ticks.tick();
    EXPECT_EQ(Member->Received, (std::vector<std::string>{notice("v1")}));
  });
}

TEST_F(WatcherLoop, MissingFileIsSilentUntilItComesBackLater) {
  run([&](ManualTicker& ticks) -> asio::awaitable<void> {
    std::filesystem::remove(Path);
    co_await ticks.tick();
    co_await ticks.tick();
    EXPECT_TRUE(Member->Received.empty());
    writeFile(Path, "re-created \xff");
    setModTime(Path, 4000, 0);
    co_await ticks.tick();
    EXPECT_EQ(Member->Received, (std::vector<std::string>{notice("re-created \xff")}));
  });
}

TEST_F(WatcherLoop, UnreadableChangeCountsAsSeenAndIsNotRetried) {
  run([&](ManualTicker& ticks) -> asio::awaitable<void> {
    // A folder in place of the file: its status is readable, its content is not.
    std::filesystem::remove(Path);
    std::filesystem::create_directory(Path);
    setModTime(Path, 5000, 0);
    co_await ticks.tick();
    co_await ticks.tick();
    EXPECT_TRUE(Member->Received.empty());
    EXPECT_EQ(Entry->LastModTime, (FileTime{5000, 0}));

    std::filesystem::remove(Path);
    writeFile(Path, "readable again");
    setModTime(Path, 5001, 0);
    co_await ticks.tick();
    EXPECT_EQ(Member->Received, (std::vector<std::string>{notice("readable again")}));
  });
}

TEST_F(WatcherLoop, NoPollBeforeTheFirstTickAndStopEndsTheLoop) {
  run([&](ManualTicker& ticks) -> asio::awaitable<void> {
    setModTime(Path, 6000, 0);
    // The loop is waiting for its first tick and has not looked at the file.
    EXPECT_EQ(ticks.Waits, 1);
    EXPECT_EQ(Entry->LastModTime, (FileTime{1000, 500}));
    EXPECT_TRUE(Member->Received.empty());
    co_return;
  });
}

}  // namespace
}  // namespace engine
