#include "engine/stop_signal.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(StopSignalCallbacks, RunOnceAndNeverAfterTheirSubscriptionEnded) {
  StopSignal signal;
  int kept = 0;
  int ended = 0;
  int reassigned = 0;
  StopSignal::Subscription keep = signal.onFire([&] { ++kept; });
  StopSignal::Subscription moved = std::move(keep);  // the registration moves with it
  {
    StopSignal::Subscription gone = signal.onFire([&] { ++ended; });
  }
  StopSignal::Subscription replaced = signal.onFire([&] { ++reassigned; });
  replaced = {};

  EXPECT_TRUE(signal.fire());
  EXPECT_FALSE(signal.fire());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(reassigned, 0);
}

TEST(StopSignalCallbacks, RunAtOnceWhenAlreadyFired) {
  StopSignal signal;
  signal.fire();
  int runs = 0;
  StopSignal::Subscription late = signal.onFire([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(StopSignalCallbacks, EndingOnOneThreadWhileAnotherFires) {
  // A callback must either have finished or never start once its subscription has ended: the
  // state it touches is gone right after.
  for (int round = 0; round < 200; ++round) {
    StopSignal signal;
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* counter = alive.get();
    auto subscription =
        std::make_unique<StopSignal::Subscription>(signal.onFire([counter] { counter->fetch_add(1); }));
    std::thread firer([&] { signal.fire(); });
    subscription.reset();
    int seen = alive->load();
    alive.reset();
    firer.join();
    EXPECT_LE(seen, 1);
  }
}

}  // namespace
}  // namespace engine
