#pragma once
// POST /sse: the event-stream relay. The page posts the same ProxyRequest as to /proxy; the engine
// opens that request to the target (no body, no auth, no overall time-out, redirects always
// followed) and copies the target's answer body to the page piece by piece as it arrives, under
// the target's status code and four fixed headers, in chunked transfer coding. Also the pure
// pieces of the relay: building the outbound request and the body of the 502 answer.
#include "engine/config.hpp"
#include "http/exchange.hpp"
#include "relay/proxy_request.hpp"
#include "relay/relay_client.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine {

class Transport;

/// Largest piece written to the page at once: a longer piece from the target goes out as several
/// chunks of at most this many bytes.
inline constexpr std::size_t sseCopyBufferBytes = 4096;

/// The outbound request of a relay, built from the page's ProxyRequest (whose URL is not empty):
/// the method as written, "GET" when empty; the URL unchanged; no body ("body" and "auth" are
/// ignored); each member of "headers" set under its canonical name as its only value, with no
/// filtering (hop-by-hop names pass); "Accept: text/event-stream" when the page gave no "Accept"
/// or an empty one. Empty when the method is not an HTTP token or the URL cannot be read at all (a
/// URL that reads but cannot be sent to, one without a scheme for instance, is built and fails in
/// the exchange). Pure.
std::optional<OutboundRequest> buildSSERequest(const ProxyRequest& request);

/// Body text of the 502 answer: the one-member JSON object {"error":<clientError>} with the text
/// escaped by the engine's JSON rules, so it is valid JSON whatever the text holds. Pure.
std::string sseBadGatewayText(std::string_view clientError);

/// The /sse handler. `w` and `r` belong to the server and outlive the call; the transports are
/// the process-wide `sharedTransport` and `insecureTransport`; of `config` only MaxBodyBytes is
/// used. Answers 405, 400 or 502 as plain error replies, otherwise streams the target's answer and
/// returns only when the stream has ended: the target finished or failed, the page went away
/// (r.done(): the outbound transfer is cancelled at once), or a write to the page failed (its
/// write deadline passed). Each piece is written to the page, and the write completes, before the
/// next piece is taken from the target, so a slow page pauses the outbound transfer.
/// Runs on the inbound connection's executor; the outbound work runs on the transport's strand.
boost::asio::awaitable<void> handleSSE(ResponseWriter& w, Request& r,
                                       std::shared_ptr<Transport> sharedTransport,
                                       std::shared_ptr<Transport> insecureTransport, Config config);

}  // namespace engine
