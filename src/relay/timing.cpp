/*
 * Turns the moments of a relay into millisecond durations. Each hop's report is first folded into
 * a shared set of optional stamps, in hop order because later values overwrite earlier ones; the
 * breakdown then subtracts pairs of them. Subtraction uses the monotonic reading only, so a
 * wall-clock adjustment during a relay cannot distort a duration.
 */
#include "relay/timing.hpp"

namespace engine {

namespace {

// A result of 0 can mean a phase that never happened or one shorter than a millisecond.
std::int64_t pairMs(const std::optional<TimePoint>& start, const std::optional<TimePoint>& done) {
  if (!start || !done) {
    return 0;
  }
  return elapsedMs(*start, *done);
}

}  // namespace

TimePoint TimePoint::now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::int64_t elapsedMs(const TimePoint& from, const TimePoint& to) {
  // duration_cast truncates toward zero, also for negative spans.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to.Mono - from.Mono).count();
}

void applyHopTiming(TimingStamps& stamps, const HopTiming& hop) {
  if (hop.NewConnection) {
    if (hop.NameLookup) {
      stamps.DNSStart = hop.Start;
      stamps.DNSDone = hop.Start.plus(hop.LookupDone);
    }
    // Offsets are cumulative from Start, so each phase begins where the previous one ended: 5, 20
    // and 50 ms give DNS 5, TCP 15 and TLS 30.
    stamps.ConnectStart = hop.Start.plus(hop.LookupDone);
    stamps.ConnectDone = hop.Start.plus(hop.ConnectDone);
    if (hop.TLS) {
      stamps.TLSStart = hop.Start.plus(hop.ConnectDone);
      stamps.TLSDone = hop.Start.plus(hop.TLSDone);
    }
  }
  if (hop.FirstByte) {
    stamps.FirstByte = hop.FirstByte;
  }
}

TimingBreakdown timingBreakdown(const TimingStamps& stamps, const TimePoint& handlingStart,
                                const TimePoint& sent, const TimePoint& bodyReadStart,
                                const TimePoint& bodyReadEnd) {
  TimingBreakdown out;
  out.DNS = pairMs(stamps.DNSStart, stamps.DNSDone);
  out.TCP = pairMs(stamps.ConnectStart, stamps.ConnectDone);
  out.TLS = pairMs(stamps.TLSStart, stamps.TLSDone);
  out.TTFB = stamps.FirstByte ? elapsedMs(sent, *stamps.FirstByte) : 0;
  out.Download = elapsedMs(bodyReadStart, bodyReadEnd);
  // Each figure is truncated separately, so parts need not add up to the total: two adjoining
  // spans of 1.6 ms show as 1 each, but as 3 together.
  out.Total = elapsedMs(handlingStart, bodyReadEnd);
  return out;
}

TimingBreakdown timingBreakdown(const TimingStamps& stamps, const TimePoint& handlingStart,
                                const TimePoint& sent, const TimePoint& bodyReadStart) {
  return timingBreakdown(stamps, handlingStart, sent, bodyReadStart, TimePoint::now());
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (limit.count() <= 0) {
    return now;
  }
  // Compared in milliseconds, so that the room left is computed without overflow.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Must precede the cast below, which could overflow the clock's finer ticks for a huge limit.
  // The room is rounded down, so any smaller limit fits.
  if (limit >= room) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace engine
