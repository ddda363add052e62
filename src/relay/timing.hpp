#pragma once
// Timing of one relay: the seven connection-phase stamps (`TimingStamps`) and the arithmetic that
// turns them, with the relay's own moments, into the whole-millisecond `TimingBreakdown`. Pure.
#include "relay/envelope.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace engine {

/// A point in time: the wall clock (for the envelope's timestamps) together with a monotonic
/// reading (differences are always taken on the monotonic clock).
struct TimePoint {
  std::chrono::system_clock::time_point Wall;
  std::chrono::steady_clock::time_point Mono;

  /// The current time on both clocks.
  static TimePoint now();

  /// This point moved by `offset` on both clocks.
  TimePoint plus(std::chrono::microseconds offset) const { return {Wall + offset, Mono + offset}; }
};

/// The connection-phase moments of one relay. Each is unset until its event happens; a later
/// event of the same kind replaces the earlier value, so after several hops or attempts the last
/// one counts. A connection reused from the pool produces no lookup, connect or TLS events; a host
/// given as an IP address produces no lookup events; a plain-HTTP target produces no TLS events.
///
/// Thread safety: written by the exchange on the relay's own task (from what the transport
/// reported for each hop) and read on the same task after the exchange; it is never shared.
struct TimingStamps {
  std::optional<TimePoint> DNSStart;
  std::optional<TimePoint> DNSDone;
  std::optional<TimePoint> ConnectStart;
  std::optional<TimePoint> ConnectDone;
  std::optional<TimePoint> TLSStart;
  std::optional<TimePoint> TLSDone;
  std::optional<TimePoint> FirstByte;
};

/// What the transport reports about the connection phases of one hop. Offsets are counted from
/// `Start`, the moment the hop was handed to the connection pool.
struct HopTiming {
  TimePoint Start;
  bool NewConnection = false;  ///< a connection was opened for this hop (not reused from the pool)
  bool NameLookup = false;     ///< a host name was looked up (not an IP address)
  bool TLS = false;            ///< a TLS handshake was made
  std::chrono::microseconds LookupDone{0};
  std::chrono::microseconds ConnectDone{0};
  std::chrono::microseconds TLSDone{0};
  std::optional<TimePoint> FirstByte;  ///< first byte of the answer head
};

/// Stores the events of one hop in `stamps`, replacing earlier values: lookup from Start to
/// LookupDone, connect from LookupDone to ConnectDone, TLS from ConnectDone to TLSDone, each only
/// when it happened; a reused connection leaves lookup, connect and TLS stamps as they were.
void applyHopTiming(TimingStamps& stamps, const HopTiming& hop);

/// The moment `limit` after `now` on the monotonic clock; the clock's last moment when it cannot
/// hold that (a limit of many centuries is, in effect, none). A limit below zero counts as zero.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds limit);

/// Whole milliseconds from `from` to `to` on the monotonic clock, truncated toward zero.
std::int64_t elapsedMs(const TimePoint& from, const TimePoint& to);

/// The breakdown: dns, tcp and tls from their stamp pairs (0 unless both are set); ttfb from
/// `sent` (just before the request was handed to the client) to `FirstByte` (0 when unset);
/// download from `bodyReadStart` to `bodyReadEnd`; total from `handlingStart` to `bodyReadEnd`.
TimingBreakdown timingBreakdown(const TimingStamps& stamps, const TimePoint& handlingStart,
                                const TimePoint& sent, const TimePoint& bodyReadStart,
                                const TimePoint& bodyReadEnd);

/// Same, with the end of the body read taken as now.
TimingBreakdown timingBreakdown(const TimingStamps& stamps, const TimePoint& handlingStart,
                                const TimePoint& sent, const TimePoint& bodyReadStart);

}  // namespace engine
