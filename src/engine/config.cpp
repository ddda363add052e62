/*
 * Gathers the engine's settings from environment variables and fixed constants into one Config.
 * loadConfig reads the variables through envOrDefault and has the loop count and the file endings
 * parsed strictly. What those two parsers refuse does not stop the load: it is kept as text beside
 * the values in use. The port text is stored unparsed, and portCandidates puts it at the head of
 * the list of ports.
 */
#include "engine/config.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace engine {
namespace {

constexpr std::string_view defaultPort = "10533";
constexpr std::string_view defaultAllowedOrigins = "*";
constexpr std::int64_t maxBodyBytes = 50LL * 1024 * 1024;
constexpr std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(15);
constexpr std::chrono::nanoseconds streamIdleTimeout = std::chrono::seconds(300);

}  // namespace

std::string envOrDefault(const char* name, std::string_view fallback) {
  // Read at start-up, before the engine starts other threads.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || *value == '\0') {
    return std::string(fallback);
  }
  return {value};
}

std::optional<std::size_t> parseEventLoops(std::string_view text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  // Parsing stops at the first character that does not fit, so ptr must have reached the end: "4x"
  // yields 4 but is refused. A number too large for the type is reported through ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign and no blank for an unsigned number: digits only.
  if (ec != std::errc() || ptr != end || value == 0 || value > maxEventLoops) {
    return std::nullopt;
  }
  return value;
}

namespace {

bool isEndingCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// ".txt" for "txt", ".TXT" or ".txt"; empty when `item` is not an ending.
std::string endingOf(std::string_view item) {
  constexpr std::size_t maxEndingSize = 32;
  std::string ending = toLowerAscii(item);
  if (!ending.empty() && ending.front() == '.') {
    ending.erase(0, 1);
  }
  // Only one leading dot was dropped, so "..txt" still begins with a dot and is refused, while
  // "tar.gz" passes and becomes ".tar.gz". The size limit counts the ending without its leading
  // dot.
  if (ending.empty() || ending.size() > maxEndingSize || ending.front() == '.' ||
      ending.back() == '.' || ending.find("..") != std::string::npos) {
    return {};
  }
  if (!std::all_of(ending.begin(), ending.end(),
                   [](char c) { return c == '.' || isEndingCharacter(c); })) {
    return {};
  }
  return "." + ending;
}

}  // namespace

WatchExtensionsSetting parseWatchExtensions(std::string_view text) {
  WatchExtensionsSetting setting;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trimBlanks(text.substr(0, comma));
    // The npos test is needed because npos + 1 wraps to 0, which would hand back the same text and
    // loop for ever. The empty view ends the loop after the last item.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) {
      continue;
    }
    std::string ending = endingOf(item);
    if (ending.empty()) {
      setting.Refused.emplace_back(item);
    } else if (std::find(setting.Endings.begin(), setting.Endings.end(), ending) ==
               setting.Endings.end()) {
      // Duplicates are compared in their normal form, so "TXT,.txt" leaves a single ".txt", and
      // the order of first mention is kept.
      setting.Endings.push_back(std::move(ending));
    }
  }
  return setting;
}

std::size_t coreCount() {
  // hardware_concurrency may return 0 when the number of cores is not known; the clamp turns that
  // into 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, maxEventLoops);
}

Config loadConfig() {
  const std::string loops = envOrDefault("ENGINE_LOOPS", "");
  // An unset variable and a refused one both lead to the core count, but only the refused one
  // leaves its text in RefusedEventLoops.
  const std::optional<std::size_t> parsedLoops = parseEventLoops(loops);
  WatchExtensionsSetting extensions = parseWatchExtensions(envOrDefault("WATCH_EXTENSIONS", ""));
  std::string refusedExtensions;
  for (const std::string& item : extensions.Refused) {
    refusedExtensions.append(refusedExtensions.empty() ? "" : ", ").append(item);
  }
  return Config{
      .Port = envOrDefault("PORT", defaultPort),
      .MaxBodyBytes = maxBodyBytes,
      .RequestTimeout = requestTimeout,
      .AllowedOrigins = envOrDefault("ALLOWED_ORIGINS", defaultAllowedOrigins),
      .ShutdownGrace = shutdownGrace,
      .EngineToken = envOrDefault("ENGINE_TOKEN", ""),
      .StreamIdleTimeout = streamIdleTimeout,
      .EventLoops = parsedLoops.value_or(coreCount()),
      .RefusedEventLoops = loops.empty() || parsedLoops ? std::string() : loops,
      .WatchExtensions = std::move(extensions.Endings),
      .RefusedWatchExtensions = std::move(refusedExtensions),
  };
}

std::string formatDurationSeconds(std::chrono::nanoseconds duration) {
  // The cast cuts toward zero, so 1900 ms is written as "1s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

bool isOpenToEveryPage(const Config& config) {
  return config.AllowedOrigins == defaultAllowedOrigins && config.EngineToken.empty();
}

std::optional<unsigned short> parsePortNumber(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // 0 is accepted as a port number, and 65536 is refused here because the cast below would wrap it
  // to 0.
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

std::vector<std::string> portCandidates(const Config& config) {
  // The configured port comes first and appears twice when it equals a later entry. "0" stands
  // last, since binding to it lets the system choose a free port.
  return {config.Port, "10533", "10534", "10535", "8080", "8081", "0"};
}

}  // namespace engine
