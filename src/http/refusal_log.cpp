#include "http/refusal_log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace engine {
namespace {

void cut(std::string& text) {
  if (text.size() > refusalTextLimit) {
    text.resize(refusalTextLimit);
  }
}

/// The reasons' texts, in the order of RefusalReason.
constexpr std::array<std::string_view, 8> reasonTexts = {
    "host not allowed",       "origin not allowed", "token missing",  "token wrong",
    "navigation not allowed", "other user",         "engine process", "peer unknown"};
static_assert(reasonTexts.size() == static_cast<std::size_t>(RefusalReason::PeerUnknown) + 1,
              "one text for each reason");

bool isSameKind(const Refusal& a, const Refusal& b) {
  return a.Reason == b.Reason && a.Route == b.Route && a.Origin == b.Origin;
}

}  // namespace

std::string_view refusalReasonText(RefusalReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < reasonTexts.size() ? reasonTexts[index] : "refused";
}

RefusalLog::RefusalLog(std::size_t capacity) : Capacity(std::max<std::size_t>(capacity, 1)) {
  Rows.reserve(Capacity);
}

void RefusalLog::record(RefusalReason reason, std::string_view route, std::string_view origin) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  record(Refusal{nowMs, std::string(route.substr(0, refusalTextLimit)), reason,
                 std::string(origin.substr(0, refusalTextLimit)), 1, nowMs});
}

void RefusalLog::record(Refusal entry) {
  cut(entry.Route);
  cut(entry.Origin);
  if (entry.FirstTimeMs == 0) {
    entry.FirstTimeMs = entry.TimeMs;
  }
  entry.Count = std::max<std::int64_t>(entry.Count, 1);
  std::lock_guard guard(Lock);
  // A handful of rows: a linear search is cheaper than any index.
  auto same = std::find_if(Rows.begin(), Rows.end(),
                           [&entry](const Refusal& row) { return isSameKind(row, entry); });
  if (same != Rows.end()) {
    same->TimeMs = entry.TimeMs;
    same->Count += entry.Count;
    std::rotate(Rows.begin(), same, same + 1);
    return;
  }
  if (Rows.size() == Capacity) {
    Rows.pop_back();
  }
  Rows.insert(Rows.begin(), std::move(entry));
}

std::vector<Refusal> RefusalLog::newestFirst() const {
  std::lock_guard guard(Lock);
  return Rows;
}

}  // namespace engine
