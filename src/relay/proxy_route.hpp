#pragma once
// POST /proxy: the HTTP relay. The page posts a ProxyRequest; the engine sends that request to
// the target, reads the whole answer and replies with a ProxyResponse (the success envelope), or
// with the error envelope for any failure after the method check, both with status 200. Also
// `writeEnvelope` and `respondError`, which write an envelope to the page.
#include "engine/config.hpp"
#include "http/answer_limit.hpp"
#include "http/exchange.hpp"
#include "relay/envelope.hpp"
#include "relay/outbound.hpp"
#include "relay/timing.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine {

class Transport;

/// "answer body larger than the engine's limit of 268435456 bytes" (with `limit` in place of the
/// number when another limit is in force).
std::string answerTooLargeText(std::size_t limit = maxAnswerBodyBytes);

/// The error envelope's message when the page's request cannot be sent (`built.Fault` is not
/// None).
std::string buildFaultText(const BuiltOutbound& built);

/// Answers with `response`: status 200, "Content-Type: application/json", "X-Request-Id:
/// <requestId>" (both replacing earlier values), the JSON text and a newline. A failed write is
/// ignored.
boost::asio::awaitable<void> writeEnvelope(ResponseWriter& w, std::string requestId,
                                           ProxyResponse response);

/// Answers with the error envelope for `message`, timed from `start` (the start of handling).
boost::asio::awaitable<void> respondError(ResponseWriter& w, std::string requestId,
                                          std::string message, TimePoint start);

/// The /proxy handler. `w` and `r` belong to the server and outlive the call; the transports are
/// the process-wide `sharedTransport` and `insecureTransport`. Runs on the inbound connection's
/// executor; the outbound work runs on the transports' strands. When the page goes away
/// (r.done()), the outbound exchange or body read is cancelled at once. `answerLimit` is the
/// largest answer body read: maxAnswerBodyBytes, lower only in test builds of the engine.
/// `graceOver`, when given, fires when the engine's shutdown has waited its grace: a relay still
/// under way is cancelled then and answers its error envelope, rather than an empty reply.
boost::asio::awaitable<void> handleProxy(ResponseWriter& w, Request& r, Config config,
                                         std::shared_ptr<Transport> sharedTransport,
                                         std::shared_ptr<Transport> insecureTransport,
                                         std::size_t answerLimit = maxAnswerBodyBytes,
                                         StopSignal* graceOver = nullptr);

}  // namespace engine
