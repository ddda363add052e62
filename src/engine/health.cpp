#include "engine/health.hpp"

#include "engine/build_info.hpp"
#include "engine/identity.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace engine {
namespace {

// Capabilities announced to the page, in byte order of their names; always all true.
constexpr std::array<std::string_view, 19> featureFlags = {
    "binaryBodies",   "binaryResponses", "connectionFacts", "connectionPool",  "gracefulShutdown",
    "hopByHopStrip",  "httptrace",       "multipartBodies", "redirectCapture", "requestProxy",
    "requestTls",     "sseStreaming",    "statusPage",      "streamRelay",     "tlsProfiles",
    "webSocketRelay", "wsCloseCodes",    "wsSubprotocols",  "zeroCORS",
};

// Present (and true) only while the engine requires its token; its place in byte order.
constexpr std::string_view tokenFeature = "tokenRequired";

}  // namespace

std::string healthReportJSON(std::int64_t goroutines, std::int64_t timestampMs,
                             bool tokenRequired) {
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
  std::vector<std::string_view> flags(featureFlags.begin(), featureFlags.end());
  if (tokenRequired) {
    flags.insert(std::upper_bound(flags.begin(), flags.end(), tokenFeature), tokenFeature);
  }
  for (std::string_view flag : flags) {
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
