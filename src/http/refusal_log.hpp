#pragma once
// The last refusals of the access rules (Host, navigation, origin, token, the peer's user), kept
// for the status page: a short list of rows, the most recently refused first. Repeats of one kind
// of refusal on one route from one origin share a row that counts them, so a page that keeps
// trying (the status page's own polls without the token, say) takes one row, not all of them.
// It never holds a token, only the route, the reason and the refused page's Origin (an origin is
// no secret).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

enum class RefusalReason {
  HostNotAllowed,
  OriginNotAllowed,
  TokenMissing,
  TokenWrong,
  NavigationNotAllowed,
  OtherUser,
  EngineProcess,
  PeerUnknown,
};

/// The reason as shown on the status page: "host not allowed", "origin not allowed",
/// "token missing", "token wrong", "navigation not allowed", "other user", "engine process",
/// "peer unknown".
std::string_view refusalReasonText(RefusalReason reason);

/// One row: refusals of one reason on one route from one origin.
struct Refusal {
  std::int64_t TimeMs = 0;  ///< the latest refusal, wall-clock ms since the Unix epoch
  std::string Route;        ///< the request's path, cut to refusalTextLimit bytes
  RefusalReason Reason = RefusalReason::HostNotAllowed;
  std::string Origin;      ///< the request's first "Origin" value (empty: none), cut the same way
  std::int64_t Count = 1;  ///< refusals in this row
  std::int64_t FirstTimeMs = 0;  ///< the first refusal of the row; 0 means TimeMs
};

/// Longest route or origin text kept per row, so that huge request heads cannot make the log
/// hold megabytes.
inline constexpr std::size_t refusalTextLimit = 256;

/// Rows kept by default.
inline constexpr std::size_t defaultRefusalCapacity = 20;

/// Bounded, thread-safe log of refusals. One instance is made by main and handed to the router
/// and the access layers; it must outlive them.
class RefusalLog {
 public:
  explicit RefusalLog(std::size_t capacity = defaultRefusalCapacity);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  /// Records a refusal now (texts cut to refusalTextLimit).
  void record(RefusalReason reason, std::string_view route, std::string_view origin);

  /// Records `entry` (texts cut to refusalTextLimit): a row of the same reason, route and origin
  /// takes it (its count grows by the entry's, its time becomes the entry's) and becomes the
  /// newest; otherwise it is a new row, and the least recently refused row goes when the log is
  /// full.
  void record(Refusal entry);

  /// The rows, the most recently refused first.
  std::vector<Refusal> newestFirst() const;

 private:
  mutable std::mutex Lock;
  std::vector<Refusal> Rows;  ///< the most recently refused first, at most Capacity
  std::size_t Capacity;
};

}  // namespace engine
