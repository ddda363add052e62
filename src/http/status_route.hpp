#pragma once
// The status page for the user who runs the engine: GET / serves a small self-contained HTML
// page, which reads GET /status.json every two seconds. Both are for the engine's own origin
// only: they carry no CORS headers, and the router's Host rule applies as everywhere.
#include "http/exchange.hpp"
#include "http/status_report.hpp"

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace engine {

/// GET or HEAD: 200 with the page, its Content-Security-Policy, "X-Content-Type-Options: nosniff"
/// and "Cache-Control: no-store". Other methods get 405.
boost::asio::awaitable<void> handleStatusPage(ResponseWriter& w, Request& r);

/// Gathers the report at the time of the request.
using StatusSource = std::function<boost::asio::awaitable<StatusReport>()>;

/// GET or HEAD: 200 with statusReportJSON of what `source` gathers (application/json, nosniff,
/// no-store). Other methods get 405. The token check, when a token is set, goes in front of it.
boost::asio::awaitable<void> handleStatusReport(ResponseWriter& w, Request& r,
                                                const StatusSource& source);

}  // namespace engine
