#pragma once
// The engine's identity: its name (health report and relay envelopes) and its version (health
// report). Constants of the build.
#include <string_view>

namespace engine {

inline constexpr std::string_view engineName = "Torvex Go Proxy Engine v2.0";
inline constexpr std::string_view engineVersion = "2.0.0";

}  // namespace engine
