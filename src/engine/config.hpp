#pragma once
// The engine configuration: the Config record read once at start-up from the environment, the
// environment lookup it uses, the list of loopback ports tried when binding, and the duration text
// used in the shutdown log line.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// Engine configuration. Built once by loadConfig and read-only afterwards; every route that
/// needs it holds its own copy.
struct Config {
  std::string Port;                         ///< port tried first when binding (PORT, "10533")
  std::int64_t MaxBodyBytes;                ///< limit of an inbound body on /proxy and /sse
  std::chrono::nanoseconds RequestTimeout;  ///< whole-exchange time-out when a relay names none
  std::string AllowedOrigins;               ///< origin policy setting (ALLOWED_ORIGINS, "*")
  std::chrono::nanoseconds ShutdownGrace;   ///< upper bound of the graceful shutdown
  /// Engine token (ENGINE_TOKEN): when not empty, every route but /health and the preflights
  /// requires it. Never written to a log line.
  std::string EngineToken{};
  /// A stream on /stream ends, cut, when the target sends no byte for this long (and when the
  /// page takes no byte for this long).
  std::chrono::nanoseconds StreamIdleTimeout{};
};

/// Value of the environment variable `name`, or `fallback` when it is unset or empty.
/// Thread safety: reads the environment; do not call while another thread changes it.
std::string envOrDefault(const char* name, std::string_view fallback);

/// Reads PORT, ALLOWED_ORIGINS and ENGINE_TOKEN (none trimmed nor validated) and fills in the
/// fixed limits: 50 MiB bodies, 30 s request time-out, 15 s shutdown grace, 300 s stream idle
/// time-out.
Config loadConfig();

/// Duration as whole seconds followed by "s" ("15s"), for the "grace" log attribute.
std::string formatDurationSeconds(std::chrono::nanoseconds duration);

/// True when any web page may make the engine act: ALLOWED_ORIGINS is "*" and no token is set.
bool isOpenToEveryPage(const Config& config);

/// Ports tried in order when binding the loopback listener: the configured one, then the fixed
/// fallbacks, and last "0" (a port chosen by the operating system).
std::vector<std::string> portCandidates(const Config& config);

}  // namespace engine
