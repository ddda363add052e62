/*
 * Checks how time stamps become the millisecond figures shown for a request, and how deadlines are
 * computed. applyHopTiming writes what one hop measured into the TimingStamps, and timingBreakdown
 * subtracts pairs of stamps, so over several redirects the stamps hold the latest value of each
 * phase.
 */
#include "relay/timing.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace engine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TimePoint at(TimePoint base, int ms) {
  return base.plus(milliseconds(ms));
}

TEST(Timing, BreakdownArithmetic) {
  TimePoint t0 = TimePoint::now();
  TimingStamps s;
  s.DNSStart = at(t0, 10);
  s.DNSDone = at(t0, 15);
  s.ConnectStart = at(t0, 15);
  s.ConnectDone = at(t0, 22);
  s.TLSStart = at(t0, 22);
  s.TLSDone = at(t0, 40);
  s.FirstByte = at(t0, 60);
  // The time points passed are the start, the base for TTFB, the start of the download and the
  // end. TTFB is 60 - 5 = 55, Download 100 - 61 = 39 and Total 100 - 0.
  TimingBreakdown b = timingBreakdown(s, t0, at(t0, 5), at(t0, 61), at(t0, 100));
  EXPECT_EQ(b.DNS, 5);
  EXPECT_EQ(b.TCP, 7);
  EXPECT_EQ(b.TLS, 18);
  EXPECT_EQ(b.TTFB, 55);
  EXPECT_EQ(b.Download, 39);
  EXPECT_EQ(b.Total, 100);
}

TEST(Timing, UnsetPairsGiveZeroAndSpansTruncate) {
  TimePoint t0 = TimePoint::now();
  TimingStamps s;
  s.DNSStart = t0;  // no matching done stamp
  s.TLSDone = t0;   // no matching start stamp
  // A span needs both of its stamps, otherwise it is 0. 1999 microseconds give 1, as fractions are
  // dropped and not rounded.
  TimingBreakdown b = timingBreakdown(s, t0, t0, t0, t0.plus(microseconds(1999)));
  EXPECT_EQ(b.DNS, 0);
  EXPECT_EQ(b.TLS, 0);
  EXPECT_EQ(b.TTFB, 0);
  EXPECT_EQ(b.Total, 1);
}

TEST(Timing, HopEventsReplaceOnlyWhatHappened) {
  TimePoint t0 = TimePoint::now();
  TimingStamps s;
  HopTiming fresh;
  fresh.Start = t0;
  fresh.NewConnection = true;
  fresh.NameLookup = true;
  fresh.TLS = true;
  // LookupDone, ConnectDone and TLSDone are offsets from Start, each phase beginning where the one
  // before ended: TCP is 8 - 3 = 5 and TLS 20 - 8 = 12. FirstByte is a point in time.
  fresh.LookupDone = milliseconds(3);
  fresh.ConnectDone = milliseconds(8);
  fresh.TLSDone = milliseconds(20);
  fresh.FirstByte = at(t0, 30);
  applyHopTiming(s, fresh);
  TimingBreakdown b = timingBreakdown(s, t0, t0, t0, t0);
  EXPECT_EQ(b.DNS, 3);
  EXPECT_EQ(b.TCP, 5);
  EXPECT_EQ(b.TLS, 12);

  // A second hop on a reused connection leaves the phases of the first one; ttfb moves on.
  HopTiming reused;
  reused.Start = at(t0, 40);
  reused.FirstByte = at(t0, 45);
  applyHopTiming(s, reused);
  b = timingBreakdown(s, t0, t0, t0, t0);
  EXPECT_EQ(b.DNS, 3);
  EXPECT_EQ(b.TTFB, 45);

  // A new plain connection to an address: connect only.
  TimingStamps plain;
  HopTiming ip;
  ip.Start = t0;
  ip.NewConnection = true;
  // Set although no name was looked up: DNSStart stays empty, but the connect phase still begins
  // here, so TCP is 2000 - 50 = 1950 microseconds, cut to 1.
  ip.LookupDone = microseconds(50);
  ip.ConnectDone = milliseconds(2);
  applyHopTiming(plain, ip);
  b = timingBreakdown(plain, t0, t0, t0, t0);
  EXPECT_EQ(b.DNS, 0);
  EXPECT_EQ(b.TCP, 1);
  EXPECT_EQ(b.TLS, 0);
  EXPECT_FALSE(plain.DNSStart.has_value());
}

TEST(Timing, DeadlinesSaturateWhereTheClockEnds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const Clock::time_point late = Clock::time_point::max() - std::chrono::hours(1);
  struct Case {
    Clock::time_point Now;
    std::int64_t LimitMs;
    Clock::time_point Want;
  };
  // A negative limit acts like zero. The two late rows lie one millisecond on either side of the
  // hour left before the clock's maximum, so the first is still exact and the second saturates.
  const Case cases[] = {
      {now, 5000, now + milliseconds(5000)},
      {now, 0, now},
      {now, -7, now},
      {now, 9223372036854, Clock::time_point::max()},  // nanoseconds would overflow
      {now, INT64_MAX, Clock::time_point::max()},
      {late, 3600 * 1000 - 1, late + milliseconds(3600 * 1000 - 1)},
      {late, 3600 * 1000 + 1, Clock::time_point::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.LimitMs);
    EXPECT_EQ(deadlineAfter(c.Now, milliseconds(c.LimitMs)), c.Want);
  }
}

}  // namespace
}  // namespace engine
