#pragma once
// The last refusals of the access rules (Host, origin, token), kept for the status page: a small
// ring buffer that forgets the oldest entry when full. It never holds a token, only the route,
// the reason and the refused page's Origin (an origin is no secret).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

enum class RefusalReason { HostNotAllowed, OriginNotAllowed, TokenMissing, TokenWrong };

/// The reason as shown on the status page: "host not allowed", "origin not allowed",
/// "token missing", "token wrong".
std::string_view refusalReasonText(RefusalReason reason);

/// One refused request.
struct Refusal {
  std::int64_t TimeMs = 0;  ///< wall-clock time, milliseconds since the Unix epoch
  std::string Route;        ///< the request's path, cut to refusalTextLimit bytes
  RefusalReason Reason = RefusalReason::HostNotAllowed;
  std::string Origin;  ///< the request's first "Origin" value (empty: none), cut the same way
};

/// Longest route or origin text kept per entry, so that huge request heads cannot make the
/// buffer hold megabytes.
inline constexpr std::size_t refusalTextLimit = 256;

/// Entries kept by default.
inline constexpr std::size_t defaultRefusalCapacity = 20;

/// Bounded, thread-safe log of refusals. One instance is made by main and handed to the router
/// and the access layers; it must outlive them.
class RefusalLog {
 public:
  explicit RefusalLog(std::size_t capacity = defaultRefusalCapacity);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  /// Records a refusal now (texts cut to refusalTextLimit), dropping the oldest entry when full.
  void record(RefusalReason reason, std::string_view route, std::string_view origin);

  /// Records `entry` as given, texts cut to refusalTextLimit.
  void record(Refusal entry);

  /// The entries, newest first.
  std::vector<Refusal> newestFirst() const;

 private:
  mutable std::mutex Lock;
  std::vector<Refusal> Ring;  ///< grows to Capacity, then overwritten at Next
  std::size_t Capacity;
  std::size_t Next = 0;  ///< slot of the next entry once the ring is full
};

}  // namespace engine
