#pragma once
// GET (or any method) /health: the engine's name, version, build target and features.
#include "http/exchange.hpp"

#include <boost/asio/awaitable.hpp>

namespace engine {

/// Answers 200 with the health report (application/json). Reads nothing from the request.
/// `tokenRequired` adds the feature that tells a page to send the engine token.
boost::asio::awaitable<void> handleHealth(ResponseWriter& w, Request& r,
                                          bool tokenRequired = false);

}  // namespace engine
