#include "watch/engine_peer.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ExecutableName, LastComponentWithoutTheDeletedMark) {
  struct Case {
    const char* Link;
    const char* Name;
  };
  const Case cases[] = {
      {"/usr/bin/torvex-engine", "torvex-engine"},
      {"/home/me/build/ci/src/torvex-engine (deleted)", "torvex-engine"},
      {"torvex-engine", "torvex-engine"},
      {"/usr/bin/python3.11", "python3.11"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executableName(c.Link), c.Name) << c.Link;
  }
}

TEST(EnginePeer, ThisProcessTheSameProgramOrOneOfTheSameNameCountAsEngines) {
  const FileIdentity build{2049, 1001};
  const FileIdentity installed{2049, 5005};
  const FileIdentity python{2049, 7007};
  const ProcessImage self{100, build, "torvex-engine"};
  struct Case {
    const char* Name;
    ProcessImage Candidate;
    bool Engine;
  };
  const Case cases[] = {
      {"this process", {100, build, "torvex-engine"}, true},
      {"this process, unreadable program", {100, std::nullopt, ""}, true},
      {"a second instance of the same build", {200, build, "torvex-engine"}, true},
      {"the same file under another name (a hard link)", {201, build, "relay"}, true},
      {"the installed package beside the build", {202, installed, "torvex-engine"}, true},
      {"a tool", {300, python, "python3.11"}, false},
      {"a tool whose file cannot be read", {301, std::nullopt, "curl"}, false},
      {"a program that cannot be told", {302, std::nullopt, ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEngineProcess(c.Candidate, self), c.Engine) << c.Name;
  }
  // An engine whose own program cannot be read still tells other programs by name.
  EXPECT_FALSE(isEngineProcess({300, python, "python3.11"}, {100, std::nullopt, "torvex-engine"}));
}

}  // namespace
}  // namespace engine
