#include "engine/config.hpp"

#include <cstdlib>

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

Config loadConfig() {
  return Config{
      .Port = envOrDefault("PORT", defaultPort),
      .MaxBodyBytes = maxBodyBytes,
      .RequestTimeout = requestTimeout,
      .AllowedOrigins = envOrDefault("ALLOWED_ORIGINS", defaultAllowedOrigins),
      .ShutdownGrace = shutdownGrace,
      .EngineToken = envOrDefault("ENGINE_TOKEN", ""),
      .StreamIdleTimeout = streamIdleTimeout,
  };
}

std::string formatDurationSeconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

bool isOpenToEveryPage(const Config& config) {
  return config.AllowedOrigins == defaultAllowedOrigins && config.EngineToken.empty();
}

std::vector<std::string> portCandidates(const Config& config) {
  return {config.Port, "10533", "10534", "10535", "8080", "8081", "0"};
}

}  // namespace engine
