#include "relay/sse_route.hpp"

#include "base/request_id.hpp"
#include "engine/stop_signal.hpp"
#include "http/error_reply.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "relay/headers.hpp"
#include "relay/outbound.hpp"
#include "relay/page_gone.hpp"
#include "relay/redirects.hpp"
#include "relay/relay_client.hpp"
#include "relay/request_decode.hpp"
#include "relay/transport.hpp"

#include <utility>

namespace engine {

namespace asio = boost::asio;

namespace {

/// The plain 400 answer's body when the page's request cannot be sent. An unusable proxy is
/// named with the reason, its password masked, and so is unusable TLS material (the reason never
/// quotes the material).
std::string buildFaultText(const BuiltOutbound& built) {
  if (built.Fault == BuildFault::BadProxy || built.Fault == BuildFault::BadTls) {
    return sseBadGatewayText(built.Reason);
  }
  return built.Fault == BuildFault::NoURL ? R"({"error":"URL required"})"
                                          : R"({"error":"Bad request"})";
}

/// Copies the target's answer body to the page until it ends or fails, or a write to the page
/// fails. Each piece goes out in slices of at most sseCopyBufferBytes, straight from the piece the
/// transfer handed over, and every write has completed before the next piece is asked for: the
/// next Exchange::read() is what resumes a transfer that paused because the page reads slowly, so
/// the engine never holds more than the transfer's few pieces. After the head's flush each write
/// goes out at once as one chunk. The page going away cancels the exchange, which ends the copy
/// at its next read.
asio::awaitable<void> copyBody(ResponseWriter* w, Exchange* exchange) {
  for (;;) {
    BodyPiece piece = co_await exchange->read();
    std::string_view rest = piece.Data;
    while (!rest.empty()) {
      std::string_view slice = rest.substr(0, sseCopyBufferBytes);
      if (!co_await w->write(slice)) {
        co_return;  // the failure has fired the request's done(): the exchange is cancelled
      }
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

  // 1. Decode the page's request.
  auto decoded = co_await readInboundRequest(r, config.MaxBodyBytes);
  if (!decoded) {
    co_await respondPlainError(w, 400, R"({"error":"Invalid JSON"})");
    co_return;
  }

  // 2. Check it and 3. build the outbound request: no whole-exchange time-out, redirects followed
  // without recording.
  BuiltOutbound built =
      co_await planOutbound(std::move(*decoded), RelayKind::SSE, config.RequestTimeout);
  if (built.Fault != BuildFault::None) {
    co_await respondPlainError(w, 400, buildFaultText(built));
    co_return;
  }
  OutboundPlan& plan = built.Plan;

  // 4. Exchange: the request goes out and the final head comes back. The page leaving cancels
  // the exchange at once, wherever it is, so the target sees its connection closed.
  // Declared before the exchange, so that it outlives it: a page identity's transport is closed
  // only while no relay holds it.
  std::shared_ptr<Transport> transport = chooseTransport(plan.SkipVerify, std::move(plan.Identity),
                                                         sharedTransport, insecureTransport);
  Exchange exchange(*transport, std::move(plan.Request), plan.Options);
  logInfo("sse relay start",
          {{"reqId", requestId}, {"url", redactPassword(plan.PageURL, "xxxxx")}});
  StopSignal::Subscription pageGone = cancelWhenPageGoes(r.done(), exchange);
  ExchangeHead head = co_await exchange.start();
  if (head.Error && r.done().fired()) {
    head.Error = pageGoneError(exchange.request());
  }
  if (head.Error) {
    co_await respondPlainError(w, 502, sseBadGatewayText(clientErrorText(*head.Error)));
    co_return;
  }

  // 5. Stream: the target's status and the fixed headers, then its body as it arrives.
  auto& headers = w.header();
  setHeader(headers, "Content-Type", "text/event-stream");
  setHeader(headers, "Cache-Control", "no-cache");
  setHeader(headers, "Connection", "keep-alive");
  setHeader(headers, "X-Request-Id", requestId);
  w.writeHeader(head.Status);
  co_await w.flush();
  co_await copyBody(&w, &exchange);
  logInfo("sse relay done", {{"reqId", requestId}});
  exchange.cancel("canceled");
}

}  // namespace engine
