#pragma once
// The status report behind the status page: the engine's identity and port, its access settings,
// live counts and the last refusals, as one JSON object. Pure, no I/O.
#include "http/cors.hpp"
#include "http/refusal_log.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

/// What is running right now.
struct StatusCounts {
  std::int64_t ProxyRelays = 0;   ///< relays in flight on /proxy
  std::int64_t StreamRelays = 0;  ///< relays in flight on /stream
  std::int64_t SseStreams = 0;    ///< event streams on /sse
  std::int64_t Tunnels = 0;       ///< open /ws tunnels
  std::int64_t WatchedFiles = 0;  ///< files registered with /watch-spec
  std::int64_t HubPages = 0;      ///< pages joined to /watch-spec/ws
};

struct StatusReport {
  std::int64_t Port = 0;  ///< the listening port; 0 (written as null) before it is known
  OriginPolicy Origins;
  bool TokenRequired = false;
  StatusCounts Counts;
  std::vector<Refusal> Refusals;  ///< the most recently refused first
};

/// The report followed by one newline:
/// {"engine":..,"version":..,"port":N,"allowedOrigins":"*" or [..],"tokenRequired":bool,
///  "counts":{"proxy":N,"stream":N,"sse":N,"tunnels":N,"watchedFiles":N,"hubPages":N},
///  "refusals":[{"time":ms,"route":..,"reason":..,"origin":.. or null,"count":N,
///                "firstTime":ms}, ...]}
/// where "time" is a row's latest refusal and "firstTime" its first.
std::string statusReportJSON(const StatusReport& report);

}  // namespace engine
