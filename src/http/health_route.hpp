#pragma once
// GET (or any method) /health: the engine's name, version, build target and features.
#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"

namespace engine {

/// Answers 200 with the health report (application/json). Reads nothing from the request.
boost::asio::awaitable<void> handleHealth(ResponseWriter& w, Request& r);

}  // namespace engine
