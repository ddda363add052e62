#include "http/refusal_log.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

std::vector<std::string> routes(const RefusalLog& log) {
  std::vector<std::string> out;
  for (const Refusal& entry : log.newestFirst()) {
    out.push_back(entry.Route);
  }
  return out;
}

TEST(RefusalLog, KeepsTheNewestEntriesNewestFirst) {
  struct Case {
    std::size_t Capacity;
    int Recorded;  ///< entries "/0", "/1", ... recorded in this order
    std::vector<std::string> Expected;
  };
  const auto cases = std::to_array<Case>({
      {3, 0, {}},
      {3, 1, {"/0"}},
      {3, 2, {"/1", "/0"}},
      {3, 3, {"/2", "/1", "/0"}},
      {3, 4, {"/3", "/2", "/1"}},  // the oldest goes once the ring is full
      {3, 7, {"/6", "/5", "/4"}},  // wrapped more than once
      {3, 9, {"/8", "/7", "/6"}},  // wrapped to the start exactly
      {1, 5, {"/4"}},
      {0, 2, {"/1"}},  // no capacity still keeps the last one
  });
  for (const auto& c : cases) {
    RefusalLog log(c.Capacity);
    for (int i = 0; i < c.Recorded; ++i) {
      log.record(RefusalReason::TokenMissing, "/" + std::to_string(i), "");
    }
    EXPECT_EQ(routes(log), c.Expected) << "capacity " << c.Capacity << ", " << c.Recorded;
  }
}

TEST(RefusalLog, KeepsWhatItIsGivenAndCutsLongTexts) {
  RefusalLog log;
  const std::string longText(refusalTextLimit + 100, 'o');
  log.record(Refusal{1234, "/proxy", RefusalReason::OriginNotAllowed, "https://evil.example"});
  log.record(RefusalReason::HostNotAllowed, longText, longText);
  const std::vector<Refusal> entries = log.newestFirst();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].Route, longText.substr(0, refusalTextLimit));
  EXPECT_EQ(entries[0].Origin, longText.substr(0, refusalTextLimit));
  EXPECT_EQ(entries[0].Reason, RefusalReason::HostNotAllowed);
  EXPECT_GT(entries[0].TimeMs, 1'600'000'000'000);  // wall-clock milliseconds, not seconds
  EXPECT_EQ(entries[1].TimeMs, 1234);
  EXPECT_EQ(entries[1].Route, "/proxy");
  EXPECT_EQ(entries[1].Reason, RefusalReason::OriginNotAllowed);
  EXPECT_EQ(entries[1].Origin, "https://evil.example");

  Refusal huge{1, longText, RefusalReason::TokenWrong, longText};
  log.record(huge);
  EXPECT_EQ(log.newestFirst()[0].Route.size(), refusalTextLimit);
  EXPECT_EQ(log.newestFirst()[0].Origin.size(), refusalTextLimit);
}

TEST(RefusalLog, DefaultCapacityIsTwenty) {
  RefusalLog log;
  for (int i = 0; i < 50; ++i) {
    log.record(RefusalReason::TokenWrong, "/" + std::to_string(i), "");
  }
  const auto kept = routes(log);
  ASSERT_EQ(kept.size(), defaultRefusalCapacity);
  EXPECT_EQ(kept.front(), "/49");
  EXPECT_EQ(kept.back(), "/30");
}

TEST(RefusalLog, ReasonTexts) {
  struct Case {
    RefusalReason Reason;
    const char* Text;
  };
  const auto cases = std::to_array<Case>({
      {RefusalReason::HostNotAllowed, "host not allowed"},
      {RefusalReason::OriginNotAllowed, "origin not allowed"},
      {RefusalReason::TokenMissing, "token missing"},
      {RefusalReason::TokenWrong, "token wrong"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(refusalReasonText(c.Reason), c.Text);
  }
}

TEST(RefusalLog, RecordsFromSeveralThreadsWhileBeingRead) {
  RefusalLog log(8);
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) {
        log.record(RefusalReason::OriginNotAllowed, "/t" + std::to_string(t), "https://a.example");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const Refusal& entry : log.newestFirst()) {
      ASSERT_EQ(entry.Route.substr(0, 2), "/t");
      ASSERT_EQ(entry.Origin, "https://a.example");
    }
  }
  for (auto& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(log.newestFirst().size(), 8U);
}

}  // namespace
}  // namespace engine
