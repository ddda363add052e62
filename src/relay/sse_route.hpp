#pragma once
// POST /sse: the event-stream relay. The page posts the same ProxyRequest as to /proxy; the engine
// opens that request to the target (no body, no auth, no overall time-out, redirects always
// followed) and copies the target's answer body to the page piece by piece as it arrives, under
// the target's status code and four fixed headers, in chunked transfer coding. Also the body of
// the 502 answer, a pure function. The outbound request is built by buildOutbound
// (relay/outbound.hpp).
#include "engine/config.hpp"
#include "http/exchange.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine {

class Transport;

/// Largest piece written to the page at once: a longer piece from the target goes out as several
/// chunks of at most this many bytes.
inline constexpr std::size_t sseCopyBufferBytes = 4096;

/// Body text of the 502 answer: the one-member JSON object {"error":<clientError>} with the text
/// escaped by the engine's JSON rules, so it is valid JSON whatever the text holds. Pure.
std::string sseBadGatewayText(std::string_view clientError);

/// The /sse handler. `w` and `r` belong to the server and outlive the call; the transports are
/// the process-wide `sharedTransport` and `insecureTransport`; of `config` only MaxBodyBytes is
/// used. Answers 405, 400 or 502 as plain error replies, otherwise streams the target's answer and
/// returns only when the stream has ended: the target finished or failed, the page went away
/// (r.done(): the outbound transfer is cancelled at once and the copy ends with the write under
/// way), or a write to the page failed (its write deadline passed). Each piece is written to the
/// page, and the write completes, before the next piece is taken from the target, so a slow page
/// pauses the outbound transfer. Runs on the inbound connection's executor; the outbound work runs
/// on the transport's strand.
boost::asio::awaitable<void> handleSSE(ResponseWriter& w, Request& r,
                                       std::shared_ptr<Transport> sharedTransport,
                                       std::shared_ptr<Transport> insecureTransport, Config config);

}  // namespace engine
