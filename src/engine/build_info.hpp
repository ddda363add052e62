#pragma once
// Build identity fixed when the engine is compiled: the toolchain's version text and the names of
// the target's operating system and processor architecture. Shown by the banner, the "server
// started" log line and the health report.
#include <string_view>

namespace engine {

/// Version text of the compiler that built the engine, as it names itself, e.g. "gcc 12.2.0" or
/// "clang 14.0.6".
std::string_view toolchainVersion();

/// Short lower-case name of the target operating system: "linux", "darwin", "windows",
/// "freebsd", ...
std::string_view targetOS();

/// Short lower-case name of the target processor architecture: "amd64", "arm64", "386", "arm",
/// "riscv64", ...
std::string_view targetArch();

}  // namespace engine
