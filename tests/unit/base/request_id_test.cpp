/*
 * Takes identifiers from nextRequestID, splits each into its two numbers with parse, and checks
 * the counters, first for two calls in a row and then for calls from four threads at once.
 * Counters are compared with each other and not with a fixed start, so it does not matter how many
 * identifiers were taken before.
 */
#include "base/request_id.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

struct ParsedID {
  std::uint64_t Millis = 0;
  std::uint64_t Counter = 0;
};

// Plain decimal without padding: digits only, no leading zero unless the number is 0.
bool isPlainNumber(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos &&
         (s.size() == 1 || s[0] != '0');
}

ParsedID parse(const std::string& id) {
  const std::string_view text = id;
  // For "req-12-7" the search starts behind the prefix and finds index 6, which gives "12" and
  // "7". A text shorter than the prefix is turned away below before substr(4) could throw.
  const auto dash = text.find('-', 4);
  if (!text.starts_with("req-") || dash == std::string_view::npos ||
      !isPlainNumber(text.substr(4, dash - 4)) || !isPlainNumber(text.substr(dash + 1))) {
    ADD_FAILURE() << "malformed identifier: " << id;
    return {};
  }
  return {std::stoull(std::string(text.substr(4, dash - 4))),
          std::stoull(std::string(text.substr(dash + 1)))};
}

TEST(NextRequestID, FormatWithoutPaddingAndCountsUp) {
  const ParsedID a = parse(nextRequestID());
  const ParsedID b = parse(nextRequestID());
  EXPECT_LT(a.Millis, 100000U);
  EXPECT_LT(b.Millis, 100000U);
  EXPECT_GE(a.Counter, 1U);
  // Taken back to back, usually in the same millisecond: the counter tells them apart.
  EXPECT_EQ(b.Counter, a.Counter + 1);
}

TEST(NextRequestID, ConcurrentCallersNeverShareACounterValue) {
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  std::vector<std::vector<std::string>> taken(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one never changes size, so
    // no lock is needed.
    workers.emplace_back([&taken, t] {
      for (int i = 0; i < perThread; ++i) {
        taken[static_cast<std::size_t>(t)].push_back(nextRequestID());
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  std::set<std::uint64_t> counters;
  for (const auto& ids : taken) {
    for (const auto& id : ids) {
      counters.insert(parse(id).Counter);
    }
  }
  // The set drops repeats, so 8000 entries mean that all 4 * 2000 counters differ.
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(threads * perThread));
}

}  // namespace
}  // namespace engine
