#include "engine/banner.hpp"

#include "engine/build_info.hpp"

#include <array>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace engine {
namespace {

constexpr std::size_t innerColumns = 58;
constexpr std::string_view rowIndent = "  ";
constexpr std::string_view titleIndent = "    ";

// The word TORVEX in block letters with a double-line shadow, six rows, 51 columns.
constexpr std::array<std::string_view, 6> titleRows = {
    "████████╗ ██████╗ ██████╗ ██╗   ██╗███████╗██╗  ██╗",
    "╚══██╔══╝██╔═══██╗██╔══██╗██║   ██║██╔════╝╚██╗██╔╝",
    "   ██║   ██║   ██║██████╔╝██║   ██║█████╗   ╚███╔╝ ",
    "   ██║   ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══╝   ██╔██╗ ",
    "   ██║   ╚██████╔╝██║  ██║ ╚████╔╝ ███████╗██╔╝ ██╗",
    "   ╚═╝    ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚═╝  ╚═╝",
};

// The two lightning signs are two columns wide each, so this row fills the 58 inner columns.
constexpr std::string_view tagRow = "   ⚡ Go Proxy Engine v2.0 — Zero-CORS Telemetry Relay ⚡ ";

// Columns of a text made only of one-column characters: one per UTF-8 lead byte.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      ++count;
    }
  }
  return count;
}

void appendRepeated(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
}

void appendFrameRow(std::string& out, std::string_view inside) {
  out += rowIndent;
  out += "║";
  out += inside;
  out += "║\n";
}

void appendBlankRow(std::string& out) {
  out += rowIndent;
  out += "║";
  out.append(innerColumns, ' ');
  out += "║\n";
}

}  // namespace

std::string bannerText(std::string_view port, long pid) {
  std::string out;
  out.reserve(4096);
  out += '\n';

  out += rowIndent;
  out += "╔";
  appendRepeated(out, "═", innerColumns);
  out += "╗\n";

  appendBlankRow(out);
  for (std::string_view title : titleRows) {
    std::string inside(titleIndent);
    inside += title;
    inside.append(innerColumns - codePoints(inside), ' ');
    appendFrameRow(out, inside);
  }
  appendBlankRow(out);
  appendFrameRow(out, tagRow);
  appendBlankRow(out);

  out += rowIndent;
  out += "╚";
  appendRepeated(out, "═", innerColumns);
  out += "╝\n";

  out += "   Go ......... ";
  out += toolchainVersion();
  out += " (";
  out += targetOS();
  out += '/';
  out += targetArch();
  out += ")\n";
  out += "   PID ........ " + std::to_string(pid) + "\n";
  out += "   Proxy ...... http://localhost:";
  out += port;
  out += "/proxy\n";
  out += "   WebSocket .. ws://localhost:";
  out += port;
  out += "/ws\n";
  out += "   SSE ........ http://localhost:";
  out += port;
  out += "/sse\n";
  out += "   Health ..... http://localhost:";
  out += port;
  out += "/health\n\n";
  return out;
}

void printBanner(std::string_view port) {
  const std::string text = bannerText(port, static_cast<long>(::getpid()));
  // Anything still buffered by stdio goes first, so the banner is not overtaken.
  std::fflush(stdout);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // standard output is gone; the banner is decoration, start-up goes on
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace engine
