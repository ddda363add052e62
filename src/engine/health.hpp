#pragma once
// Body of the health report: engine identity, build target, feature flags, live-task count and
// the time of the report, as one JSON object with members sorted by name. Pure, no I/O.
#include <cstdint>
#include <string>

namespace engine {

/// The health report body followed by one newline. `goroutines` is the live-task count (a value
/// below 1 is reported as 1); `timestampMs` is the wall-clock time in milliseconds since the
/// Unix epoch. `tokenRequired` adds the feature "tokenRequired" (true), which tells a page that
/// it must send the engine token; without a token the report is the same as ever.
std::string healthReportJSON(std::int64_t goroutines, std::int64_t timestampMs,
                             bool tokenRequired = false);

}  // namespace engine
