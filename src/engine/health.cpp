#include "engine/health.hpp"

#include "engine/build_info.hpp"
#include "engine/identity.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace engine {
namespace {

// Capabilities announced to the page, in byte order of their names; always all true.
constexpr std::array<std::string_view, 9> featureFlags = {
    "binaryResponses", "connectionPool", "gracefulShutdown", "hopByHopStrip", "httptrace",
    "redirectCapture", "sseStreaming",   "webSocketRelay",   "zeroCORS",
};

}  // namespace

std::string healthReportJSON(std::int64_t goroutines, std::int64_t timestampMs) {
  std::string out;
  json::Writer writer(out);
  // Members in byte order of their names ("go" before "goroutines").
  writer.beginObject();
  writer.key("arch");
  writer.string(targetArch());
  writer.key("engine");
  writer.string(engineName);
  writer.key("features");
  writer.beginObject();
  for (std::string_view flag : featureFlags) {
    writer.key(flag);
    writer.boolean(true);
  }
  writer.endObject();
  writer.key("go");
  writer.string(toolchainVersion());
  writer.key("goroutines");
  writer.integer(std::max<std::int64_t>(goroutines, 1));
  writer.key("os");
  writer.string(targetOS());
  writer.key("status");
  writer.string("online");
  writer.key("timestamp");
  writer.integer(timestampMs);
  writer.key("version");
  writer.string(engineVersion);
  writer.endObject();
  out += '\n';
  return out;
}

}  // namespace engine
