#pragma once
// The start-up banner: a framed block-letter title, the engine's tag line, and six lines with the
// build identity, the process id and the engine's URLs. Written straight to standard output, not
// through the logger.
#include <string>
#include <string_view>

namespace engine {

/// The whole banner text, byte for byte: an empty line, the twelve framed rows, the six
/// information lines for `port` and `pid`, and a final empty line.
std::string bannerText(std::string_view port, long pid);

/// Writes bannerText(port, this process's id) to standard output in one write.
/// Thread safety: call once at start-up, before log lines are written from other tasks.
void printBanner(std::string_view port);

}  // namespace engine
