#pragma once
// The plain error reply: a short text answer with an error status, and the JSON error body that
// routes answering in JSON put into it.
#include "http/exchange.hpp"

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine {

/// Answers with `status` and the body `text` + "\n": removes any Content-Length, sets
/// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff". Headers set
/// earlier on the answer (the CORS headers) stay. A failed write is ignored.
boost::asio::awaitable<void> respondPlainError(ResponseWriter& w, int status,
                                               std::string_view text);

/// `{"error":"<message>"}`, the message escaped as a JSON string.
std::string errorJSON(std::string_view message);

}  // namespace engine
