/*
 * Serves the status page and its JSON report. Both handlers check the method first, then end
 * either in the shared 405 or in respond, which adds the common headers to those the handler has
 * already set and sends the body.
 */
#include "http/status_route.hpp"

#include "http/error_reply.hpp"
#include "http/status_page.hpp"

#include <string>
#include <string_view>

namespace engine {
namespace {

/// True for the methods the status routes serve.
bool isReadOnly(const Request& r) {
  return r.Method == "GET" || r.Method == "HEAD";
}

boost::asio::awaitable<void> refuseMethod(ResponseWriter& w) {
  setHeader(w.header(), "Allow", "GET, HEAD");
  co_await respondPlainError(w, 405, R"({"error":"Use GET"})");
}

boost::asio::awaitable<void> respond(ResponseWriter& w, std::string_view type,
                                     std::string_view body) {
  setHeader(w.header(), "Content-Type", type);
  setHeader(w.header(), "X-Content-Type-Options", "nosniff");
  setHeader(w.header(), "Cache-Control", "no-store");
  w.writeHeader(200);
  co_await w.write(body);
}

}  // namespace

boost::asio::awaitable<void> handleStatusPage(ResponseWriter& w, Request& r) {
  if (!isReadOnly(r)) {
    co_await refuseMethod(w);
    co_return;
  }
  setHeader(w.header(), "Content-Security-Policy", statusPageCSP());
  setHeader(w.header(), "Referrer-Policy", "no-referrer");
  co_await respond(w, "text/html; charset=utf-8", statusPageHTML());
}

boost::asio::awaitable<void> handleStatusReport(ResponseWriter& w, Request& r,
                                                const StatusSource& source) {
  if (!isReadOnly(r)) {
    co_await refuseMethod(w);
    co_return;
  }
  // Awaited only after the method check, so a refused request gathers no report.
  StatusReport report = co_await source();
  // The temporary string lives until this co_await completes, so the view that respond holds stays
  // valid across its suspensions.
  co_await respond(w, "application/json", statusReportJSON(report));
}

}  // namespace engine
