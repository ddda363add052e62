#pragma once
// The engine configuration: the Config record read once at start-up from the environment, the
// environment lookup it uses, the list of loopback ports tried when binding, the number of event
// loops, and the duration text used in the shutdown log line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
  /// Event loops, each one thread serving its share of the connections (ENGINE_LOOPS, else one
  /// per core).
  std::size_t EventLoops = 1;
  /// ENGINE_LOOPS as given when it is not a valid loop count (EventLoops is then one per core);
  /// empty otherwise. Start-up warns about it.
  std::string RefusedEventLoops{};
  /// File-name endings that /watch-spec accepts besides its own list (WATCH_EXTENSIONS), each in
  /// small letters and starting with '.'.
  std::vector<std::string> WatchExtensions{};
  /// The items of WATCH_EXTENSIONS that are not endings, joined by ", "; empty when there are
  /// none. Start-up warns about them.
  std::string RefusedWatchExtensions{};
};

/// Most event loops ENGINE_LOOPS may ask for.
inline constexpr std::size_t maxEventLoops = 256;

/// A loop count as ENGINE_LOOPS writes it: a whole number from 1 to maxEventLoops in decimal
/// digits, nothing else (no sign, no blank); nullopt otherwise.
std::optional<std::size_t> parseEventLoops(std::string_view text);

/// WATCH_EXTENSIONS read: a comma-separated list of file-name endings, with or without their
/// leading '.' (".txt, avsc"). Blanks around items and empty items are skipped. An ending is one
/// to 32 letters, digits, '_', '+' or '-', in parts joined by single dots (".openapi.json"); it
/// is kept in small letters with one leading '.'. Other items are refused.
struct WatchExtensionsSetting {
  std::vector<std::string> Endings;  ///< in the order given, without repeats
  std::vector<std::string> Refused;  ///< as given (trimmed)
};
WatchExtensionsSetting parseWatchExtensions(std::string_view text);

/// One loop per core: the number of cores the system reports, at least 1 (0 means unknown),
/// at most maxEventLoops.
std::size_t coreCount();

/// Value of the environment variable `name`, or `fallback` when it is unset or empty.
/// Thread safety: reads the environment; do not call while another thread changes it.
std::string envOrDefault(const char* name, std::string_view fallback);

/// Reads PORT, ALLOWED_ORIGINS and ENGINE_TOKEN (none trimmed nor validated), ENGINE_LOOPS
/// (parseEventLoops; one loop per core when unset or refused) and WATCH_EXTENSIONS
/// (parseWatchExtensions), and fills in the fixed limits: 50 MiB
/// bodies, 30 s request time-out, 15 s shutdown grace, 300 s stream idle time-out.
Config loadConfig();

/// Duration as whole seconds followed by "s" ("15s"), for the "grace" log attribute.
std::string formatDurationSeconds(std::chrono::nanoseconds duration);

/// True when any web page may make the engine act: ALLOWED_ORIGINS is "*" and no token is set.
bool isOpenToEveryPage(const Config& config);

/// `text` as a port number, as PORT takes it: decimal digits only, 0 to 65535; nullopt otherwise.
std::optional<unsigned short> parsePortNumber(std::string_view text);

/// Ports tried in order when binding the loopback listener: the configured one, then the fixed
/// fallbacks, and last "0" (a port chosen by the operating system).
std::vector<std::string> portCandidates(const Config& config);

}  // namespace engine
