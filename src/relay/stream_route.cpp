#include "relay/stream_route.hpp"

#include "base/request_id.hpp"
#include "engine/deadline_guard.hpp"
#include "engine/stop_signal.hpp"
#include "http/error_reply.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "relay/headers.hpp"
#include "relay/outbound.hpp"
#include "relay/page_gone.hpp"
#include "relay/proxy_envelope.hpp"
#include "relay/proxy_route.hpp"
#include "relay/relay_client.hpp"
#include "relay/request_decode.hpp"
#include "relay/stream_head.hpp"
#include "relay/transport.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

/// The headers of every /stream answer. The target's content type becomes the answer's, so an
/// answer that a navigation opens would be a document of the engine's own origin: the sandbox
/// keeps any script of it from running, and "nosniff" keeps a browser from guessing another type.
void setProtectiveHeaders(ResponseWriter& w) {
  auto& headers = w.header();
  setHeader(headers, "Content-Security-Policy", "sandbox");
  setHeader(headers, "X-Content-Type-Options", "nosniff");
}

/// The page's answer head: status 200, the target's content type (or application/octet-stream),
/// the request id and the envelope's head `relayHead` (ASCII JSON). Nothing is sent yet.
void setAnswerHead(ResponseWriter& w, const std::string& requestId, std::string_view relayHead,
                   std::string_view contentType) {
  auto& headers = w.header();
  setHeader(headers, "Access-Control-Expose-Headers", streamExposedHeaders);
  setHeader(headers, "Content-Type",
            contentType.empty() ? std::string_view("application/octet-stream") : contentType);
  setHeader(headers, "X-Request-Id", requestId);
  setHeader(headers, relayHeadHeader, relayHead);
  w.writeHeader(200);
}

/// A failure before the target's head: the error envelope for `message` in the head, no body. A
/// message too long for the head is cut.
void answerError(ResponseWriter& w, const std::string& requestId, std::string message,
                 TimePoint start) {
  std::string head = relayHeadText(makeErrorEnvelope(requestId, message, start.Wall, start.Mono));
  if (head.size() > maxRelayHeadBytes) {
    head = relayHeadText(makeErrorEnvelope(requestId, fitRelayErrorText(std::move(message)),
                                           start.Wall, start.Mono));
  }
  setAnswerHead(w, requestId, head, {});
}

/// How the copy of the body ended.
struct CopyEnd {
  std::int64_t Bytes = 0;  ///< body bytes written to the page
  std::string Error;       ///< empty when the target's answer ended properly
};

/// Copies the target's body to the page, each piece as one chunk written at once, until the
/// answer ends or fails, or a write to the page fails. Every write has completed before the
/// next piece is asked for: the next Exchange::read() is what resumes a transfer that paused
/// because the page reads slowly. A read that waits longer than `idle` cancels the exchange;
/// each write may take `idle` at most.
asio::awaitable<CopyEnd> copyBody(ResponseWriter* w, Exchange* exchange,
                                  std::chrono::nanoseconds idle) {
  const auto executor = co_await asio::this_coro::executor;
  const auto idleFor = std::chrono::duration_cast<Clock::duration>(idle);
  const std::string idleText = streamIdleText(idle);
  CopyEnd end;
  for (;;) {
    DeadlineGuard quiet(executor, idleFor, [exchange, &idleText] { exchange->cancel(idleText); });
    BodyPiece piece = co_await exchange->read();
    quiet.dismiss();
    if (!piece.Data.empty()) {
      w->renewWriteDeadline(idleFor);
      if (!co_await w->write(piece.Data)) {
        // The failure has fired the request's done(): the exchange is cancelled.
        end.Error = "the page stopped taking the answer";
        co_return end;
      }
      end.Bytes += static_cast<std::int64_t>(piece.Data.size());
    }
    if (piece.End) {
      end.Error = std::move(piece.Error);
      co_return end;
    }
  }
}

}  // namespace

std::string streamIdleText(std::chrono::nanoseconds idle) {
  return "no data from the target within " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()) +
         " ms";
}

asio::awaitable<void> handleStream(ResponseWriter& w, Request& r, Config config,
                                   std::shared_ptr<Transport> sharedTransport,
                                   std::shared_ptr<Transport> insecureTransport,
                                   StopSignal* graceOver) {
  setProtectiveHeaders(w);
  if (r.Method != "POST") {
    co_await respondPlainError(w, 405, R"({"error":"Use POST /stream"})");
    co_return;
  }
  const std::string requestId = nextRequestID();
  const TimePoint start = TimePoint::now();

  // 1. Decode the page's request.
  auto decoded = co_await readInboundRequest(r, config.MaxBodyBytes);
  if (!decoded) {
    answerError(w, requestId, "Invalid JSON payload: " + decoded.Error, start);
    co_return;
  }

  // 2. Check it and 3. build the outbound request: /proxy's, with the time-out ending at the
  // answer's head.
  BuiltOutbound built =
      co_await planOutbound(std::move(*decoded), RelayKind::Stream, config.RequestTimeout);
  if (built.Fault != BuildFault::None) {
    answerError(w, requestId, buildFaultText(built), start);
    co_return;
  }
  OutboundPlan& plan = built.Plan;

  // 4. Exchange: the request goes out, redirects are followed, the final head comes back. The
  // page leaving cancels the exchange at once, wherever it is, so the target sees its
  // connection closed.
  // Declared before the exchange, so that it outlives it: a page identity's transport is closed
  // only while no relay holds it.
  std::shared_ptr<Transport> transport = chooseTransport(plan.SkipVerify, std::move(plan.Identity),
                                                         sharedTransport, insecureTransport);
  Exchange exchange(*transport, std::move(plan.Request), plan.Options);
  const TimePoint sent = TimePoint::now();
  StopSignal::Subscription pageGone = cancelWhenPageGoes(r.done(), exchange);
  StopSignal::Subscription shutdown = cancelOnShutdown(graceOver, exchange);
  logInfo("stream request", {{"reqId", requestId},
                             {"method", exchange.request().Method},
                             {"url", redactPassword(plan.PageURL, "xxxxx")}});
  ExchangeHead head = co_await exchange.start();
  if (head.Error && r.done().fired()) {
    head.Error = pageGoneError(exchange.request());
  }
  if (head.Error) {
    logWarn("stream request failed",
            {{"reqId", requestId},
             // The API key added to the query is never logged.
             {"error",
              clientErrorText(quotingURLAs(*head.Error, exchange.request().URL, plan.PageURL))},
             {"elapsed", elapsedMs(start, TimePoint::now())}});
    answerError(w, requestId, "Request failed: " + clientErrorText(*head.Error), start);
    co_return;
  }

  // 5. The page's answer head: the envelope up to the target's head.
  const TimePoint headAt = TimePoint::now();
  if (!head.Stamps.FirstByte) {
    head.Stamps.FirstByte = headAt;  // not reported by the transport: now is close
  }
  ProxyResponse envelope = envelopeHead(head);
  completeEnvelope(
      envelope, head,
      {0, timingBreakdown(head.Stamps, start, sent, headAt, headAt), start, requestId});
  addConnectionReport(envelope, head, headAt, headAt);
  logInfo("stream response",
          {{"reqId", requestId},
           {"status", envelope.Status},
           {"elapsed", envelope.Timing.Total},
           {"redirects", static_cast<std::int64_t>(envelope.RedirectChain.size())}});
  // A head too large for a browser to read fails the relay with a short error head instead.
  std::string relayHead = relayHeadText(envelope);
  if (relayHead.size() > maxRelayHeadBytes) {
    std::string error = relayHeadTooLargeText(relayHead.size());
    logWarn(
        "stream request failed",
        {{"reqId", requestId}, {"error", error}, {"elapsed", elapsedMs(start, TimePoint::now())}});
    exchange.cancel(error);
    answerError(w, requestId, std::move(error), start);
    co_return;
  }
  setAnswerHead(w, requestId, relayHead, envelope.ContentType);
  const auto idle = std::chrono::duration_cast<Clock::duration>(config.StreamIdleTimeout);
  w.renewWriteDeadline(idle);
  if (!co_await w.flush()) {
    co_return;
  }

  // 6. The body, piece by piece. A stream that breaks is cut for the page too.
  CopyEnd end = co_await copyBody(&w, &exchange, config.StreamIdleTimeout);
  pageGone = {};
  if (end.Error.empty()) {
    w.renewWriteDeadline(idle);  // for the last chunk
    logInfo("stream done", {{"reqId", requestId},
                            {"size", end.Bytes},
                            {"elapsed", elapsedMs(start, TimePoint::now())}});
    co_return;
  }
  exchange.cancel(end.Error);
  w.abort();
  logWarn("stream done", {{"reqId", requestId},
                          {"size", end.Bytes},
                          {"elapsed", elapsedMs(start, TimePoint::now())},
                          {"error", end.Error}});
}

}  // namespace engine
