/*
 * Turns the program's arguments into an action and supplies the texts that go with it. Nothing is
 * printed and the process is not ended here: the caller acts on the Action, picks the text and
 * sets the exit status. The three texts share one program name, and the version text also draws on
 * the build identity.
 */
#include "engine/command_line.hpp"

#include "engine/build_info.hpp"
#include "engine/identity.hpp"

namespace engine {

namespace {

constexpr std::string_view programName = "torvex-engine";

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) {
    return {};
  }
  const std::string_view first = arguments.front();
  // Misuse is the starting value, so an argument that matches no option keeps it. The comparison
  // is exact: "--Help" is refused.
  CommandAction action = CommandAction::Misuse;
  if (first == "-h" || first == "--help") {
    action = CommandAction::Help;
  } else if (first == "-V" || first == "--version") {
    action = CommandAction::Version;
  }
  if (action == CommandAction::Misuse) {
    return {CommandAction::Misuse, std::string(first)};
  }
  // A known option must stand alone. For "--help x" the argument reported is "x", since the first
  // one was understood; "-h -V" likewise reports "-V".
  if (arguments.size() > 1) {
    return {CommandAction::Misuse, std::string(arguments[1])};
  }
  return {action, {}};
}

// The defaults, limits and exit statuses are written out by hand, not taken from the constants, so
// a change to defaultPort, maxEventLoops or misuseExitStatus must be repeated in this text.
std::string usageText() {
  return std::string("Usage: ") + std::string(programName) +
         " [-h | --help | -V | --version]\n"
         "\n"
         "Relays HTTP requests, event streams and WebSockets for the pages of a browser-based API\n"
         "client. It listens on 127.0.0.1 only; its routes are described in torvex-engine(1).\n"
         "Without arguments it starts and runs until SIGINT, SIGTERM or SIGHUP.\n"
         "\n"
         "Options:\n"
         "  -h, --help       print this help and exit\n"
         "  -V, --version    print the version and exit\n"
         "\n"
         "Settings (environment variables; an empty value counts as unset):\n"
         "  PORT             port tried first (default 10533)\n"
         "  ALLOWED_ORIGINS  * or a comma-separated list of page origins (default *)\n"
         "  ENGINE_TOKEN     a secret that requests must carry (default: none)\n"
         "  ENGINE_LOOPS     event loops, 1 to 256 (default: one per core)\n"
         "  WATCH_EXTENSIONS more file-name endings /watch-spec accepts (default: none)\n"
         "  HTTP_PROXY, HTTPS_PROXY, NO_PROXY   outbound proxy for relayed requests\n"
         "  SSL_CERT_FILE, SSL_CERT_DIR         trusted certificate authorities\n"
         "\n"
         "Exit status: 0 after a stop signal or a question answered, 1 when no port can be bound\n"
         "or serving fails, 2 for arguments not understood.\n";
}

std::string versionText() {
  return std::string(programName) + " " + std::string(engineVersion) + " (" +
         std::string(targetOS()) + "/" + std::string(targetArch()) + ", " +
         std::string(toolchainVersion()) + ")\n";
}

std::string misuseText(std::string_view argument) {
  return std::string(programName) + ": argument not understood: " + std::string(argument) + "\n";
}

}  // namespace engine
