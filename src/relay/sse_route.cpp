#include "relay/sse_route.hpp"

#include "http/error_reply.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "relay/headers.hpp"
#include "relay/redirects.hpp"
#include "relay/request_decode.hpp"
#include "base/request_id.hpp"
#include "relay/transport.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace engine {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// Reason given to the exchange when the page goes away.
constexpr std::string_view pageGoneText = "request canceled: the page closed its connection";

asio::awaitable<ExchangeHead> startExchange(Exchange* exchange) {
  co_return co_await exchange->start();
}

/// Copies the target's answer body to the page until it ends or fails. Each piece goes out in
/// slices of at most sseCopyBufferBytes, straight from the piece the transfer handed over, and
/// every write has completed before the next piece is asked for: the next Exchange::read() is what
/// resumes a transfer that paused because the page reads slowly, so the engine never holds more
/// than the transfer's few pieces. After the head's flush each write goes out at once as one
/// chunk. The outcome of a write is not looked at: a failed write fires the request's done(), and
/// that ends the copy from outside.
asio::awaitable<void> copyBody(ResponseWriter* w, Exchange* exchange) {
  for (;;) {
    BodyPiece piece = co_await exchange->read();
    std::string_view rest = piece.Data;
    while (!rest.empty()) {
      std::string_view slice = rest.substr(0, sseCopyBufferBytes);
      co_await w->write(slice);
      rest.remove_prefix(slice.size());
    }
    if (piece.End) {
      // End of the answer, or a read failure part-way: both end the stream normally for the
      // page, which gets no error text.
      co_return;
    }
  }
}

}  // namespace

std::optional<OutboundRequest> buildSSERequest(const ProxyRequest& request) {
  OutboundRequest outbound;
  outbound.Method = request.Method.empty() ? std::string("GET") : request.Method;
  outbound.URL = request.URL;
  if (!isValidMethod(outbound.Method) || !parseTargetURL(outbound.URL).ParseError.empty()) {
    return std::nullopt;
  }
  if (request.Headers) {
    for (const auto& [name, value] : *request.Headers) {
      setHeader(outbound.Headers, canonicalHeaderName(name), value);
    }
  }
  if (headerValue(outbound.Headers, "Accept").empty()) {
    setHeader(outbound.Headers, "Accept", "text/event-stream");
  }
  return outbound;
}

std::string sseBadGatewayText(std::string_view clientError) {
  std::string text = R"({"error":)";
  json::appendString(text, clientError);
  text.push_back('}');
  return text;
}

asio::awaitable<void> handleSSE(ResponseWriter& w, Request& r,
                                std::shared_ptr<Transport> sharedTransport,
                                std::shared_ptr<Transport> insecureTransport, Config config) {
  if (r.Method != "POST") {
    co_await respondPlainError(w, 405, R"({"error":"Use POST /sse"})");
    co_return;
  }
  const std::string requestId = nextRequestID();

  BodyRead inbound = co_await r.readBody(config.MaxBodyBytes);
  if (inbound.Error && !inbound.TooLarge) {
    co_await respondPlainError(w, 400, R"({"error":"Invalid JSON"})");
    co_return;
  }
  auto decoded = co_await decodeInboundRequest(std::move(inbound.Data), inbound.TooLarge);
  if (!decoded) {
    co_await respondPlainError(w, 400, R"({"error":"Invalid JSON"})");
    co_return;
  }
  const ProxyRequest& request = *decoded;
  if (request.URL.empty()) {
    co_await respondPlainError(w, 400, R"({"error":"URL required"})");
    co_return;
  }
  std::optional<OutboundRequest> outbound = buildSSERequest(request);
  if (!outbound) {
    co_await respondPlainError(w, 400, R"({"error":"Bad request"})");
    co_return;
  }
  const std::string method = outbound->Method;

  // No whole-exchange time-out, redirects followed without recording, no timing capture.
  ExchangeOptions options;
  options.Policy = RedirectPolicy::Follow;
  Transport& via = chooseTransport(request.Settings, *sharedTransport, *insecureTransport);
  Exchange exchange(via, std::move(*outbound), options);

  logInfo("sse relay start", {{"reqId", requestId}, {"url", redactPassword(request.URL, "xxxxx")}});
  auto started = co_await (startExchange(&exchange) || r.done().wait());
  ExchangeHead head;
  if (started.index() == 0) {
    head = std::move(std::get<0>(started));
  } else {
    exchange.cancel(std::string(pageGoneText));
    head.Error = clientErrorText(method, request.URL, pageGoneText);
  }
  if (!head.Error.empty()) {
    co_await respondPlainError(w, 502, sseBadGatewayText(head.Error));
    co_return;
  }

  // From here on the exchange holds the target's answer; every way out below cancels it.
  auto& headers = w.header();
  setHeader(headers, "Content-Type", "text/event-stream");
  setHeader(headers, "Cache-Control", "no-cache");
  setHeader(headers, "Connection", "keep-alive");
  setHeader(headers, "X-Request-Id", requestId);
  w.writeHeader(head.Status);
  co_await w.flush();

  // The page going away (or a failed write) ends the copy at once and cancels the transfer, so
  // the target sees its connection closed.
  auto copied = co_await (copyBody(&w, &exchange) || r.done().wait());
  if (copied.index() == 1) {
    exchange.cancel(std::string(pageGoneText));
  }
  logInfo("sse relay done", {{"reqId", requestId}});
  exchange.cancel("canceled");
}

}  // namespace engine
