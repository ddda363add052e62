#include "http/refusal_log.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace engine {
namespace {

void cut(std::string& text) {
  if (text.size() > refusalTextLimit) {
    text.resize(refusalTextLimit);
  }
}

}  // namespace

std::string_view refusalReasonText(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::HostNotAllowed:
      return "host not allowed";
    case RefusalReason::OriginNotAllowed:
      return "origin not allowed";
    case RefusalReason::TokenMissing:
      return "token missing";
    case RefusalReason::TokenWrong:
      return "token wrong";
  }
  return "refused";
}

RefusalLog::RefusalLog(std::size_t capacity) : Capacity(std::max<std::size_t>(capacity, 1)) {
  Ring.reserve(Capacity);
}

void RefusalLog::record(RefusalReason reason, std::string_view route, std::string_view origin) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  record(Refusal{std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                 std::string(route.substr(0, refusalTextLimit)), reason,
                 std::string(origin.substr(0, refusalTextLimit))});
}

void RefusalLog::record(Refusal entry) {
  cut(entry.Route);
  cut(entry.Origin);
  std::lock_guard guard(Lock);
  if (Ring.size() < Capacity) {
    Ring.push_back(std::move(entry));
    return;
  }
  Ring[Next] = std::move(entry);
  Next = (Next + 1) % Capacity;
}

std::vector<Refusal> RefusalLog::newestFirst() const {
  std::lock_guard guard(Lock);
  std::vector<Refusal> out;
  out.reserve(Ring.size());
  // The newest entry sits just before Next (the oldest, once the ring is full).
  const std::size_t count = Ring.size();
  const std::size_t newest = count < Capacity ? count : Next + count;
  for (std::size_t i = 1; i <= count; ++i) {
    out.push_back(Ring[(newest - i) % count]);
  }
  return out;
}

}  // namespace engine
