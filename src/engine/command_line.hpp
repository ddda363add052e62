#pragma once
// The engine's command line. The engine is set up through its environment; its arguments only
// ask for the help text or the version, as a user of any daemon expects, so that such a question
// never starts a second engine. Pure: no I/O.
#include <span>
#include <string>
#include <string_view>

namespace engine {

enum class CommandAction {
  Run,      ///< no argument: start the engine
  Help,     ///< -h or --help: print usageText() and exit 0
  Version,  ///< -V or --version: print versionText() and exit 0
  Misuse,   ///< anything else: print the misuse and usageText() to standard error, exit 2
};

struct CommandLine {
  CommandAction Action = CommandAction::Run;
  std::string Argument;  ///< the first argument not understood (Misuse only)
};

/// Exit status of a command line that is not understood.
inline constexpr int misuseExitStatus = 2;

/// Reads the arguments (without the program's name). The first argument decides; one that asks
/// for help or the version followed by anything is a misuse.
CommandLine parseCommandLine(std::span<const std::string_view> arguments);

/// The help text: how to call the program, its settings and signals. Ends with a newline.
std::string usageText();

/// "torvex-engine VERSION (OS/ARCH, TOOLCHAIN)" and a newline.
std::string versionText();

/// The line that names an argument not understood, with a newline.
std::string misuseText(std::string_view argument);

}  // namespace engine
