/*
 * Runs parseCommandLine over a table of argument lists, then checks the usage, version and misuse
 * texts. Argument is filled just for Misuse, with the argument that was not understood.
 */
#include "engine/command_line.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(CommandLine, AnswersQuestionsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string_view> Arguments;
    CommandAction Action;
    std::string_view Argument;
  };
  // A question must stand alone. In "--version --help" both words are valid by themselves, yet the
  // second is reported as misuse. The row with one empty argument shows that an empty Argument
  // does not rule out Misuse: Action has to be looked at.
  const auto cases = std::to_array<Case>({
      {{}, CommandAction::Run, ""},
      {{"--help"}, CommandAction::Help, ""},
      {{"-h"}, CommandAction::Help, ""},
      {{"--version"}, CommandAction::Version, ""},
      {{"-V"}, CommandAction::Version, ""},
      {{"-v"}, CommandAction::Misuse, "-v"},  // not the version: letter case counts
      {{"--port=1"}, CommandAction::Misuse, "--port=1"},
      {{"serve"}, CommandAction::Misuse, "serve"},
      {{""}, CommandAction::Misuse, ""},
      {{"--help", "now"}, CommandAction::Misuse, "now"},
      {{"--version", "--help"}, CommandAction::Misuse, "--help"},
  });
  for (const auto& c : cases) {
    const CommandLine line = parseCommandLine(c.Arguments);
    EXPECT_EQ(line.Action, c.Action) << testing::PrintToString(c.Arguments);
    EXPECT_EQ(line.Argument, c.Argument) << testing::PrintToString(c.Arguments);
  }
}

TEST(CommandLine, TextsNameTheProgramAndItsVersion) {
  EXPECT_TRUE(usageText().starts_with("Usage: torvex-engine [-h | --help | -V | --version]\n"));
  EXPECT_TRUE(usageText().ends_with("\n"));
  EXPECT_TRUE(versionText().starts_with("torvex-engine 2.0.0 ("));
  // The refused argument is repeated as it was given, and the line ends with a newline.
  EXPECT_EQ(misuseText("-x"), "torvex-engine: argument not understood: -x\n");
}

}  // namespace
}  // namespace engine
