/*
 * Tests a bounded log of refused requests that is read from the most recently refused to the
 * oldest. Refusals enter through record, either as reason, route and origin, or as a complete
 * Refusal with its own time. A refusal that matches a kept row in reason, route and origin raises
 * that row's count and moves it to the front; another one takes a new row and, in a full log,
 * pushes out the row at the back. Readers get their rows from newestFirst, also while other
 * threads record.
 */
#include "http/refusal_log.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Reduces the log to its routes, so that order and eviction can be compared as one list.
std::vector<std::string> routes(const RefusalLog& log) {
  std::vector<std::string> out;
  for (const Refusal& entry : log.newestFirst()) {
    out.push_back(entry.Route);
  }
  return out;
}

// Each recorded route is different, so no refusals are merged and every call takes a row. With
// capacity 3 and four calls, "/3" pushes out "/0".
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
  // Longer than the limit by 100 characters, so an uncut text cannot pass the comparisons below.
  const std::string longText(refusalTextLimit + 100, 'o');
  // This overload keeps the time it is given, here 1234; the next call passes none, so the log has
  // to read the clock itself.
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

  // The cut has to apply to a ready-made Refusal as well, not only to separately passed texts.
  Refusal huge{1, longText, RefusalReason::TokenWrong, longText};
  log.record(huge);
  EXPECT_EQ(log.newestFirst()[0].Route.size(), refusalTextLimit);
  EXPECT_EQ(log.newestFirst()[0].Origin.size(), refusalTextLimit);
}

// Fifty different routes, "/0" to "/49", leave the last twenty, so the oldest one kept is "/30".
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

// Rows are told apart by reason, route and origin together; the time plays no part in that.
TEST(RefusalLog, RepeatsShareARowThatCountsThem) {
  using enum RefusalReason;
  struct Entry {
    std::int64_t TimeMs;
    RefusalReason Reason;
    const char* Route;
    const char* Origin;
  };
  // TimeMs is the latest refusal of the row and FirstTimeMs the earliest: refusals at 10, 20 and
  // 30 give 30 and 10 with a count of 3.
  struct Row {
    std::int64_t TimeMs;
    RefusalReason Reason;
    const char* Route;
    const char* Origin;
    std::int64_t Count;
    std::int64_t FirstTimeMs;
  };
  struct Case {
    const char* Name;
    std::size_t Capacity;
    std::vector<Entry> Recorded;
    std::vector<Row> Expected;  ///< the most recently refused first
  };
  // In the last case "/a" is refused again at 30, which leaves "/b" from 20 at the back. The new
  // route "/c" at 40 therefore pushes out "/b", and "/a" stays with its count of 2.
  const auto cases = std::to_array<Case>({
      {"one refusal",
       3,
       {{10, TokenMissing, "/status.json", ""}},
       {{10, TokenMissing, "/status.json", "", 1, 10}}},
      {"a page that polls without its token takes one row",
       3,
       {{10, TokenMissing, "/status.json", ""},
        {20, TokenMissing, "/status.json", ""},
        {30, TokenMissing, "/status.json", ""}},
       {{30, TokenMissing, "/status.json", "", 3, 10}}},
      {"another reason, route or origin is another row",
       5,
       {{10, OriginNotAllowed, "/proxy", "https://a.example"},
        {20, NavigationNotAllowed, "/proxy", "https://a.example"},
        {30, OriginNotAllowed, "/sse", "https://a.example"},
        {40, OriginNotAllowed, "/proxy", "https://b.example"},
        {50, OriginNotAllowed, "/proxy", ""}},
       {{50, OriginNotAllowed, "/proxy", "", 1, 50},
        {40, OriginNotAllowed, "/proxy", "https://b.example", 1, 40},
        {30, OriginNotAllowed, "/sse", "https://a.example", 1, 30},
        {20, NavigationNotAllowed, "/proxy", "https://a.example", 1, 20},
        {10, OriginNotAllowed, "/proxy", "https://a.example", 1, 10}}},
      {"a repeat moves its row to the front",
       3,
       {{10, OtherUser, "/watch-spec/ws", ""},
        {20, TokenWrong, "/ws", "https://a.example"},
        {30, OtherUser, "/watch-spec/ws", ""}},
       {{30, OtherUser, "/watch-spec/ws", "", 2, 10},
        {20, TokenWrong, "/ws", "https://a.example", 1, 20}}},
      {"a full log drops the least recently refused row, not the repeated one",
       2,
       {{10, TokenMissing, "/a", ""},
        {20, TokenMissing, "/b", ""},
        {30, TokenMissing, "/a", ""},
        {40, TokenMissing, "/c", ""}},
       {{40, TokenMissing, "/c", "", 1, 40}, {30, TokenMissing, "/a", "", 2, 10}}},
  });
  for (const auto& c : cases) {
    RefusalLog log(c.Capacity);
    for (const Entry& e : c.Recorded) {
      // Fixed times make the expected rows exact, which the wall clock could not.
      log.record(Refusal{e.TimeMs, e.Route, e.Reason, e.Origin});
    }
    const std::vector<Refusal> rows = log.newestFirst();
    // Stops the test on a wrong size, because the loop below indexes c.Expected by the rows
    // returned.
    ASSERT_EQ(rows.size(), c.Expected.size()) << c.Name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& want = c.Expected[i];
      EXPECT_EQ(rows[i].TimeMs, want.TimeMs) << c.Name << ", row " << i;
      EXPECT_EQ(rows[i].Reason, want.Reason) << c.Name << ", row " << i;
      EXPECT_EQ(rows[i].Route, want.Route) << c.Name << ", row " << i;
      EXPECT_EQ(rows[i].Origin, want.Origin) << c.Name << ", row " << i;
      EXPECT_EQ(rows[i].Count, want.Count) << c.Name << ", row " << i;
      EXPECT_EQ(rows[i].FirstTimeMs, want.FirstTimeMs) << c.Name << ", row " << i;
    }
  }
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
      {RefusalReason::NavigationNotAllowed, "navigation not allowed"},
      {RefusalReason::OtherUser, "other user"},
      {RefusalReason::EngineProcess, "engine process"},
      {RefusalReason::PeerUnknown, "peer unknown"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(refusalReasonText(c.Reason), c.Text);
  }
}

// Every writer uses routes of its own, so the 8000 refusals never merge and keep replacing rows
// while the main thread reads.
TEST(RefusalLog, RecordsFromSeveralThreadsWhileBeingRead) {
  RefusalLog log(8);
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) {
        log.record(RefusalReason::OriginNotAllowed,
                   "/t" + std::to_string(t) + "-" + std::to_string(i), "https://a.example");
      }
    });
  }
  // The log may still be empty in early rounds, and then nothing is checked. Otherwise each entry
  // must be whole, with a writer's route prefix and the full origin.
  for (int i = 0; i < 200; ++i) {
    for (const Refusal& entry : log.newestFirst()) {
      ASSERT_EQ(entry.Route.substr(0, 2), "/t");
      ASSERT_EQ(entry.Origin, "https://a.example");
    }
  }
  // Joining first makes the final size definite, and the threads must end before the log they
  // refer to goes away.
  for (auto& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(log.newestFirst().size(), 8U);
}

}  // namespace
}  // namespace engine
