#include "engine/config.hpp"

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
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign and no blank for an unsigned number: digits only.
  if (ec != std::errc() || ptr != end || value == 0 || value > maxEventLoops) {
    return std::nullopt;
  }
  return value;
}

std::size_t coreCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, maxEventLoops);
}

Config loadConfig() {
  const std::string loops = envOrDefault("ENGINE_LOOPS", "");
  const std::optional<std::size_t> parsedLoops = parseEventLoops(loops);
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
  };
}

std::string formatDurationSeconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

bool isOpenToEveryPage(const Config& config) {
  return config.AllowedOrigins == defaultAllowedOrigins && config.EngineToken.empty();
}

std::optional<unsigned short> parsePortNumber(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

std::vector<std::string> portCandidates(const Config& config) {
  return {config.Port, "10533", "10534", "10535", "8080", "8081", "0"};
}

}  // namespace engine
