/*
 * Checks how settings become a Config: defaults, limits, and what happens to values that are
 * refused. The loadConfig tests follow one pattern: an EnvGuard saves the variables, each row sets
 * them, and loadConfig is called again to read the new state. Refused values do not stop the
 * loading; they are kept in separate fields beside the value used instead. The pure helpers for
 * extensions, durations and ports are tested directly, without the environment.
 */
#include "engine/config.hpp"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Saves the variables a test touches and puts them back afterwards, so tests do not leak
// environment changes into each other. The test program runs tests on one thread, so changing the
// environment here races with nothing.
class EnvGuard {
 public:
  // Must be created before the first set, because it remembers the values found at this moment.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
      // The value is copied because a later setenv may invalidate the pointer from getenv. nullopt
      // keeps "unset" apart from "set but empty", so each can be restored exactly.
      Saved.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
    }
  }
  // Being a destructor, this also runs when a test leaves early through a failed ASSERT or an
  // exception.
  ~EnvGuard() {
    for (const auto& [name, value] : Saved) {
      set(name, value);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // nullopt removes the variable, while an empty string sets it to an empty value; the tables use
  // both.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
  }

 private:
  // The names are kept as bare pointers, so they must outlive the guard, as string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> Saved;
};

TEST(EnvOrDefault, UnsetAndEmptyGiveTheFallbackValuesAreNotTrimmed) {
  struct Case {
    std::optional<std::string> Value;
    std::string Expected;
  };
  const auto cases = std::to_array<Case>({
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {"value", "value"},
      // White space is a value, not "empty".
      {" ", " "},
      {" 8080 ", " 8080 "},
  });
  EnvGuard guard{"ENGINE_TEST_VARIABLE"};
  for (const auto& c : cases) {
    EnvGuard::set("ENGINE_TEST_VARIABLE", c.Value);
    EXPECT_EQ(envOrDefault("ENGINE_TEST_VARIABLE", "fallback"), c.Expected)
        << "value: " << c.Value.value_or("<unset>");
  }
}

TEST(LoadConfig, ReadsPortAndAllowedOriginsWithDefaults) {
  struct Case {
    std::optional<std::string> Port;
    std::optional<std::string> Origins;
    std::string ExpectedPort;
    std::string ExpectedOrigins;
  };
  // Empty counts as unset for both variables. Anything else is passed on untouched, even "abc" as
  // a port; the number is checked separately by parsePortNumber.
  const auto cases = std::to_array<Case>({
      {std::nullopt, std::nullopt, "10533", "*"},
      {"", "", "10533", "*"},
      {"0", "http://a.test, http://b.test", "0", "http://a.test, http://b.test"},
      {"abc", " * ", "abc", " * "},  // neither validated nor trimmed when read
  });
  EnvGuard guard{"PORT", "ALLOWED_ORIGINS"};
  for (const auto& c : cases) {
    EnvGuard::set("PORT", c.Port);
    EnvGuard::set("ALLOWED_ORIGINS", c.Origins);
    const Config config = loadConfig();
    EXPECT_EQ(config.Port, c.ExpectedPort);
    EXPECT_EQ(config.AllowedOrigins, c.ExpectedOrigins);
    // 50 * 1024 * 1024. This value and the two durations stay the same in every row, whatever the
    // two variables hold.
    EXPECT_EQ(config.MaxBodyBytes, 52428800);
    EXPECT_EQ(config.RequestTimeout, std::chrono::seconds(30));
    EXPECT_EQ(config.ShutdownGrace, std::chrono::seconds(15));
  }
}

TEST(LoadConfig, EngineTokenUnsetOrEmptyMeansNoneAndOpennessFollows) {
  struct Case {
    std::optional<std::string> Token;
    std::optional<std::string> Origins;
    std::string ExpectedToken;
    bool Open;
  };
  // The configuration is open only with no token and the default origin "*". A token alone closes
  // it (third row), and so does an origin list alone (fourth row).
  const auto cases = std::to_array<Case>({
      {std::nullopt, std::nullopt, "", true},
      {"", "", "", true},
      {" t0ken ", std::nullopt, " t0ken ", false},  // not trimmed, like the other settings
      {std::nullopt, "http://a.test", "", false},
      {"t0ken", "http://a.test", "t0ken", false},
  });
  EnvGuard guard{"ENGINE_TOKEN", "ALLOWED_ORIGINS"};
  for (const auto& c : cases) {
    EnvGuard::set("ENGINE_TOKEN", c.Token);
    EnvGuard::set("ALLOWED_ORIGINS", c.Origins);
    const Config config = loadConfig();
    EXPECT_EQ(config.EngineToken, c.ExpectedToken);
    EXPECT_EQ(isOpenToEveryPage(config), c.Open) << "token " << c.Token.value_or("<unset>");
  }
}

TEST(LoadConfig, EventLoopsFromTheSettingElseOnePerCore) {
  struct Case {
    std::optional<std::string> Setting;
    std::optional<std::size_t> Loops;  ///< nullopt: one per core
    bool Refused;                      ///< start-up warns about the setting
  };
  // Digits are read as decimal, so "007" is 7. The accepted range ends at 256, and a sign, blank
  // or trailing character refuses the whole setting instead of using the part before it. The last
  // row is too large for a 64-bit number and must be refused, not wrapped round.
  const auto cases = std::to_array<Case>({
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"1", 1, false},
      {"2", 2, false},
      {"007", 7, false},
      {"256", 256, false},
      {"257", std::nullopt, true},
      {"0", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"+2", std::nullopt, true},
      {" 2", std::nullopt, true},
      {"2 ", std::nullopt, true},
      {"2x", std::nullopt, true},
      {"two", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
  });
  const std::size_t cores = coreCount();
  EXPECT_GE(cores, 1u);
  // The default has to keep to the same upper limit as the setting.
  EXPECT_LE(cores, maxEventLoops);
  EnvGuard guard{"ENGINE_LOOPS"};
  for (const auto& c : cases) {
    EnvGuard::set("ENGINE_LOOPS", c.Setting);
    const Config config = loadConfig();
    const std::string name = c.Setting.value_or("<unset>");
    EXPECT_EQ(config.EventLoops, c.Loops.value_or(cores)) << name;
    // The setting is dereferenced for refused rows alone, and each of those has one. An unset
    // variable is not a refusal and leaves the field empty.
    EXPECT_EQ(config.RefusedEventLoops, c.Refused ? *c.Setting : "") << name;
  }
}

TEST(ParseWatchExtensions, EndingsInSmallLettersWithOneDotOthersRefused) {
  struct Case {
    std::string Setting;
    std::vector<std::string> Endings;
    std::vector<std::string> Refused;
  };
  const std::string longest(32, 'x');
  // Items are split at commas, trimmed, put in small letters and given a leading dot if they lack
  // one: "txt, .AVSC ,Md" becomes .txt, .avsc and .md. Blank items vanish without a refusal, and
  // repeats are kept once, so ".txt,TXT,txt" leaves one ending. The length limit is 32 characters
  // without the dot. Refused items are listed in their original order and without an added dot.
  const auto cases = std::to_array<Case>({
      {"", {}, {}},
      {" , ,, ", {}, {}},
      {".txt", {".txt"}, {}},
      {"txt, .AVSC ,Md", {".txt", ".avsc", ".md"}, {}},
      {".openapi.json,c++,my_spec,x-y", {".openapi.json", ".c++", ".my_spec", ".x-y"}, {}},
      {".txt,TXT,txt", {".txt"}, {}},
      {"." + longest, {"." + longest}, {}},
      {longest + "y", {}, {longest + "y"}},
      {"bad/item, .., ., a..b, .a., *, t x,\\tab",
       {},
       {"bad/item", "..", ".", "a..b", ".a.", "*", "t x", "\\tab"}},
      {"json,..json", {".json"}, {"..json"}},
  });
  for (const auto& c : cases) {
    const WatchExtensionsSetting setting = parseWatchExtensions(c.Setting);
    EXPECT_EQ(setting.Endings, c.Endings) << c.Setting;
    EXPECT_EQ(setting.Refused, c.Refused) << c.Setting;
  }
}

TEST(LoadConfig, WatchExtensionsAndTheRefusedItemsForTheWarning) {
  EnvGuard guard{"WATCH_EXTENSIONS"};
  EnvGuard::set("WATCH_EXTENSIONS", std::nullopt);
  Config config = loadConfig();
  EXPECT_TRUE(config.WatchExtensions.empty());
  EXPECT_EQ(config.RefusedWatchExtensions, "");
  // One bad item does not spoil the rest: the good ones are still used, and the refused ones are
  // joined with ", " into a single text.
  EnvGuard::set("WATCH_EXTENSIONS", " .txt, bad/item, avsc, .. ");
  config = loadConfig();
  EXPECT_EQ(config.WatchExtensions, (std::vector<std::string>{".txt", ".avsc"}));
  EXPECT_EQ(config.RefusedWatchExtensions, "bad/item, ..");
}

TEST(FormatDurationSeconds, WholeSecondsFollowedByS) {
  using namespace std::chrono_literals;
  EXPECT_EQ(formatDurationSeconds(15s), "15s");
  EXPECT_EQ(formatDurationSeconds(0s), "0s");
  // The fraction is cut off, not rounded: 1.5 seconds would round to 2.
  EXPECT_EQ(formatDurationSeconds(1500ms), "1s");
  EXPECT_EQ(formatDurationSeconds(120s), "120s");
}

TEST(PortCandidates, ConfiguredPortFirstThenFixedFallbacksThenAnyPort) {
  // The values are given in the order of Config's fields; "4000" is the port.
  Config config{"4000", 0, {}, "*", {}};
  // 4000 is not among the fallbacks, so the list has one configured port, five fixed ones and the
  // final "0", which lets the system choose a free port.
  EXPECT_EQ(portCandidates(config),
            (std::vector<std::string>{"4000", "10533", "10534", "10535", "8080", "8081", "0"}));
}

TEST(ParsePortNumber, DecimalDigitsFromZeroTo65535Only) {
  struct Case {
    std::string_view Text;
    std::optional<unsigned short> Port;
  };
  // "0" is a valid port and differs from nullopt. Leading zeros are allowed because the value
  // counts and not the length: "065535" passes, "65536" does not. The last row exceeds even 64
  // bits, so overflow has to end in nullopt too.
  const auto cases = std::to_array<Case>({
      {"10533", 10533},
      {"0", 0},
      {"65535", 65535},
      {"065535", 65535},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(parsePortNumber(c.Text), c.Port) << c.Text;
  }
}

}  // namespace
}  // namespace engine
