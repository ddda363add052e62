#pragma once
// The success envelope of a /proxy relay from what the exchange gave back, in the two steps
// around the body read: the members known from the answer's head, then the rest once the body
// is in. Pure.
#include "http/message.hpp"
#include "relay/envelope.hpp"
#include "relay/exchange_outcome.hpp"
#include "relay/timing.hpp"

#include <cstddef>
#include <string>

namespace engine {

/// The members written before the body: status and its reason phrase, the answer's headers
/// flattened, its Content-Type, and the body encoding ("base64" for a binary content type or a
/// body still in a content coding, see isContentEncoded; else "utf8").
ProxyResponse envelopeHead(const ExchangeHead& head);

/// The answer's announced Content-Length when it is a plain number, else 0. Only a hint for
/// reserving memory: the body read decides.
std::size_t announcedLength(const HeaderList& headers);

/// What the relay knows once the body has been read.
struct RelayOutcome {
  std::size_t BodySize = 0;
  TimingBreakdown Timing;
  TimePoint Start;  ///< start of handling
  std::string RequestID;
};

/// The members written after the body: its size, the timing and total time, the cookies of the
/// answer's "Set-Cookie" headers (left null when there are none), the redirect chain (taken from
/// `head`), the start as a timestamp in milliseconds and the request id.
void completeEnvelope(ProxyResponse& response, ExchangeHead& head, RelayOutcome outcome);

/// Adds the "connection" member when the exchange gathered the facts for it (see
/// connectionReport: the final answer's body was read from `bodyStart` to `bodyEnd`).
void addConnectionReport(ProxyResponse& response, const ExchangeHead& head,
                         const TimePoint& bodyStart, const TimePoint& bodyEnd);

}  // namespace engine
