/*
 * Fills the answer envelope in stages around the body read. The head stage comes first, because
 * the body encoding it picks governs how the body is written; the later stage adds what is known
 * only after the read and takes the redirect hops out of the head. Connection facts are added on
 * their own, when the exchange has them.
 */
#include "relay/proxy_envelope.hpp"

#include "relay/cookies.hpp"
#include "relay/headers.hpp"
#include "relay/status_text.hpp"

#include <charconv>
#include <chrono>
#include <utility>

namespace engine {

ProxyResponse envelopeHead(const ExchangeHead& head) {
  ProxyResponse response;
  response.Status = head.Status;
  response.StatusText = std::string(statusText(head.Status));
  response.Headers = flattenResponseHeaders(head.Headers);
  response.ContentType = std::string(headerValue(head.Headers, "Content-Type"));
  // A body the engine did not decode (a coding other than the gzip it inflates itself) is bytes
  // of that coding: as text it would lose every byte that is not UTF-8.
  const bool binary = isBinaryContentType(response.ContentType) || isContentEncoded(head.Headers);
  response.BodyEncoding = binary ? "base64" : "utf8";
  return response;
}

// The number must fill the whole value: "12, 12", an empty value and one too large for size_t all
// give 0.
std::size_t announcedLength(const HeaderList& headers) {
  std::string_view text = headerValue(headers, "Content-Length");
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec == std::errc() && end == text.data() + text.size() ? length : 0;
}

void completeEnvelope(ProxyResponse& response, ExchangeHead& head, RelayOutcome outcome) {
  response.SizeBytes = static_cast<std::int64_t>(outcome.BodySize);
  response.TimeMs = outcome.Timing.Total;
  response.Timing = outcome.Timing;
  if (auto cookies = parseSetCookies(head.Headers); !cookies.empty()) {
    response.Cookies = std::move(cookies);
  }
  // Moved, not copied, so the head's hop list must not be relied on after this call.
  response.RedirectChain = std::move(head.Hops);
  response.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(outcome.Start.Wall.time_since_epoch())
          .count();
  response.RequestID = std::move(outcome.RequestID);
}

void addConnectionReport(ProxyResponse& response, const ExchangeHead& head,
                         const TimePoint& bodyStart, const TimePoint& bodyEnd) {
  // Without gathered facts the member is left as it was.
  if (head.Connection) {
    response.Connection = std::make_shared<const ConnectionReport>(
        connectionReport(*head.Connection, bodyStart, bodyEnd));
  }
}

}  // namespace engine
