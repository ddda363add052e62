/*
 * Writes a StatusReport front to back through one json::Writer, so the order of the calls is the
 * order of the keys in the output. Facts that are not known become null rather than a missing key,
 * which keeps the set of keys the same in each report.
 */
#include "http/status_report.hpp"

#include "engine/identity.hpp"
#include "json/writer.hpp"

namespace engine {

std::string statusReportJSON(const StatusReport& report) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  writer.key("engine");
  writer.string(engineName);
  writer.key("version");
  writer.string(engineVersion);
  writer.key("port");
  if (report.Port > 0) {
    writer.integer(report.Port);
  } else {
    writer.null();
  }
  writer.key("allowedOrigins");
  // With AllowAll set the list is not read; without it, an empty list is written as [].
  if (report.Origins.AllowAll) {
    writer.string("*");
  } else {
    writer.beginArray();
    for (const std::string& origin : report.Origins.Origins) {
      writer.string(origin);
    }
    writer.endArray();
  }
  writer.key("tokenRequired");
  writer.boolean(report.TokenRequired);

  const StatusCounts& counts = report.Counts;
  writer.key("counts");
  writer.beginObject();
  // The pairs must all deduce to the same type, const char* with std::int64_t, or the braced list
  // cannot be looped over.
  for (auto [name, value] :
       {std::pair{"proxy", counts.ProxyRelays}, std::pair{"stream", counts.StreamRelays},
        std::pair{"sse", counts.SseStreams}, std::pair{"tunnels", counts.Tunnels},
        std::pair{"watchedFiles", counts.WatchedFiles}, std::pair{"hubPages", counts.HubPages}}) {
    writer.key(name);
    writer.integer(value);
  }
  writer.endObject();

  writer.key("refusals");
  writer.beginArray();
  for (const Refusal& refusal : report.Refusals) {
    writer.beginObject();
    writer.key("time");
    writer.integer(refusal.TimeMs);
    writer.key("route");
    writer.string(refusal.Route);
    writer.key("reason");
    writer.string(refusalReasonText(refusal.Reason));
    writer.key("origin");
    if (refusal.Origin.empty()) {
      writer.null();
    } else {
      writer.string(refusal.Origin);
    }
    writer.key("count");
    writer.integer(refusal.Count);
    writer.key("firstTime");
    // Zero stands for no separate first time: TimeMs 5000 with FirstTimeMs 0 writes 5000 here.
    writer.integer(refusal.FirstTimeMs == 0 ? refusal.TimeMs : refusal.FirstTimeMs);
    writer.endObject();
  }
  writer.endArray();
  writer.endObject();
  out += '\n';
  return out;
}

}  // namespace engine
