#pragma once
// POST /stream: the streaming HTTP relay. The page posts the same ProxyRequest as to /proxy and
// the engine sends the same request; but instead of one envelope holding the whole answer, the
// page gets the target's answer as it arrives: always status 200, the envelope's head (every
// member but "body", "bodyEncoding" and "sizeBytes") as compact ASCII JSON in the header
// X-Relay-Head, then the target's body bytes unchanged, each piece sent on at once.
//
//   failure before the target's head   200, the error envelope's head in X-Relay-Head, no body
//   the target's answer ends           the body ends properly (the last chunk)
//   the answer breaks after its head   the page's answer is cut: no last chunk, the connection
//   (target cut, read error, idle)     closes, so that a cut stream never looks complete
//
// The time-out in the settings (or the engine's default) bounds the time to the answer's head;
// after it the stream lasts while both sides are alive: it is cut when the target sends no byte
// for Config::StreamIdleTimeout, or when the page takes no byte for that long.
#include "engine/config.hpp"
#include "http/exchange.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine {

class Transport;

/// Name of the answer header that carries the envelope's head.
inline constexpr std::string_view relayHeadHeader = "X-Relay-Head";

/// Access-Control-Expose-Headers of the /stream answer: what the CORS layer exposes, and the
/// envelope's head, which a page of another origin could not read otherwise.
inline constexpr std::string_view streamExposedHeaders = "X-Request-Id, X-Relay-Head";

/// Why a stream was cut when the target sent nothing for `idle`. Pure.
std::string streamIdleText(std::chrono::nanoseconds idle);

/// The /stream handler. `w` and `r` belong to the server and outlive the call; the transports are
/// the process-wide `sharedTransport` and `insecureTransport`; of `config` MaxBodyBytes,
/// RequestTimeout and StreamIdleTimeout are used. Answers 405 as a plain error reply to another
/// method than POST, otherwise 200 as described above, and returns once the stream has ended.
/// The page going away (r.done()) cancels the outbound exchange at once. Each piece is written
/// to the page, and the write completes, before the next piece is taken from the target, so a
/// slow page pauses the outbound transfer. Runs on the inbound connection's executor; the
/// outbound work runs on the transport's strand. `graceOver`, when given, fires when the engine's
/// shutdown has waited its grace: it cancels the exchange, so a stream still waiting for its
/// head answers the error head, and one under way is cut (its body is not complete).
boost::asio::awaitable<void> handleStream(ResponseWriter& w, Request& r, Config config,
                                          std::shared_ptr<Transport> sharedTransport,
                                          std::shared_ptr<Transport> insecureTransport,
                                          StopSignal* graceOver = nullptr);

}  // namespace engine
