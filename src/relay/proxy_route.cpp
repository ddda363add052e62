#include "relay/proxy_route.hpp"

#include <utility>

#include "engine/stop_signal.hpp"
#include "http/error_reply.hpp"
#include "log/logger.hpp"
#include "relay/answer_body.hpp"
#include "relay/headers.hpp"
#include "relay/outbound.hpp"
#include "relay/page_gone.hpp"
#include "relay/proxy_envelope.hpp"
#include "relay/redirects.hpp"
#include "relay/relay_client.hpp"
#include "relay/request_decode.hpp"
#include "relay/request_id.hpp"
#include "relay/transport.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

/// Answers with an envelope's JSON text (see writeEnvelope), handing the text to the server.
asio::awaitable<void> writeEnvelopeText(ResponseWriter& w, std::string requestId, std::string text) {
  setHeader(w.header(), "Content-Type", "application/json");
  setHeader(w.header(), "X-Request-Id", requestId);
  w.writeHeader(200);
  co_await w.writeOwned(std::move(text));
}

/// The error envelope's message when the page's request cannot be sent.
std::string buildFaultText(const BuiltOutbound& built) {
  if (built.Fault == BuildFault::NoURL) {
    return "Target URL is required";
  }
  return "Failed to create request: " + built.Reason;
}

/// The client error as logged: the API key added to the query is never shown, so the URL sent
/// is quoted as the page gave it.
std::string loggedErrorText(ClientError error, const OutboundRequest& sent,
                            const std::string& pageURL) {
  if (error.URL == sent.URL) {
    error.URL = pageURL;
  }
  return clientErrorText(error);
}

/// Step 4: sends the request and takes the final answer's head. A failure is told as the page's
/// leaving once the page has gone, and logged here.
asio::awaitable<ExchangeHead> exchangeHead(Exchange* exchange, StopSignal* pageDone,
                                           const OutboundPlan* plan, const std::string* requestId,
                                           TimePoint start) {
  ExchangeHead head = co_await exchange->start();
  if (head.Error && pageDone->fired()) {
    head.Error = pageGoneError(exchange->request());
  }
  if (head.Error) {
    logWarn("proxy request failed",
            {{"reqId", *requestId},
             {"error", loggedErrorText(*head.Error, exchange->request(), plan->PageURL)},
             {"elapsed", elapsedMs(start, TimePoint::now())}});
  } else if (!head.Stamps.FirstByte) {
    head.Stamps.FirstByte = TimePoint::now();  // not reported by the transport: now is close
  }
  co_return head;
}

}  // namespace

std::string answerTooLargeText(std::size_t limit) {
  return "answer body larger than the engine's limit of " + std::to_string(limit) +
         " bytes";
}

asio::awaitable<void> writeEnvelope(ResponseWriter& w, std::string requestId,
                                    ProxyResponse response) {
  co_await writeEnvelopeText(w, std::move(requestId), encodeEnvelope(response));
}

asio::awaitable<void> respondError(ResponseWriter& w, std::string requestId, std::string message,
                                   TimePoint start) {
  ProxyResponse response = makeErrorEnvelope(requestId, std::move(message), start.Wall, start.Mono);
  co_await writeEnvelope(w, std::move(requestId), std::move(response));
}

asio::awaitable<void> handleProxy(ResponseWriter& w, Request& r, Config config,
                                  std::shared_ptr<Transport> sharedTransport,
                                  std::shared_ptr<Transport> insecureTransport,
                                  std::size_t answerLimit) {
  if (r.Method != "POST") {
    co_await respondPlainError(w, 405, R"({"error":"Use POST /proxy"})");
    co_return;
  }
  const std::string requestId = nextRequestID();
  const TimePoint start = TimePoint::now();

  // 1. Decode the page's request.
  auto decoded = co_await readInboundRequest(r, config.MaxBodyBytes);
  if (!decoded) {
    co_await respondError(w, requestId, "Invalid JSON payload: " + decoded.Error, start);
    co_return;
  }

  // 2. Check it and 3. build the outbound request.
  BuiltOutbound built =
      buildOutbound(std::move(*decoded), RelayKind::Proxy, config.RequestTimeout);
  if (built.Fault != BuildFault::None) {
    co_await respondError(w, requestId, buildFaultText(built), start);
    co_return;
  }
  OutboundPlan& plan = built.Plan;

  // 4. Exchange: the request goes out, redirects are followed, the final head comes back. The
  // page leaving cancels the exchange at once, wherever it is, until the body has been read.
  Exchange exchange(chooseTransport(plan.SkipVerify, *sharedTransport, *insecureTransport),
                    std::move(plan.Request), plan.Options);
  const TimePoint sent = TimePoint::now();
  logInfo("proxy request", {{"reqId", requestId},
                            {"method", exchange.request().Method},
                            {"url", redactPassword(plan.PageURL, "xxxxx")}});
  StopSignal::Subscription pageGone = cancelWhenPageGoes(r.done(), exchange);
  ExchangeHead head = co_await exchangeHead(&exchange, &r.done(), &plan, &requestId, start);
  if (head.Error) {
    co_await respondError(w, requestId, "Request failed: " + clientErrorText(*head.Error), start);
    co_return;
  }

  // 5. Envelope: the answer is encoded into it while it arrives; the raw answer is never held
  // whole, only its text in the envelope (base64, a third larger, or escaped text).
  const TimePoint bodyStart = TimePoint::now();
  ProxyResponse response = envelopeHead(head);
  EnvelopeEncoder encoder;
  encoder.begin(response, announcedLength(head.Headers));
  WholeBody body = co_await readWholeBody(&exchange, answerLimit, &encoder,
                                          response.BodyEncoding != "base64");
  if (body.TooLarge) {
    body.Error = answerTooLargeText(answerLimit);
  }
  if (!body.Error.empty() && r.done().fired()) {
    body.Error = std::string(pageGoneText);
  }
  pageGone = {};
  if (!body.Error.empty()) {
    exchange.cancel(body.Error);
    co_await respondError(w, requestId, "Failed to read response: " + body.Error, start);
    co_return;
  }
  completeEnvelope(response, head,
                   {body.Size, timingBreakdown(head.Stamps, start, sent, bodyStart), start,
                    requestId});
  logInfo("proxy response", {{"reqId", requestId},
                             {"status", response.Status},
                             {"size", response.SizeBytes},
                             {"elapsed", response.Timing.Total},
                             {"encoding", response.BodyEncoding},
                             {"redirects", static_cast<std::int64_t>(response.RedirectChain.size())}});

  // 6. Answer the page.
  co_await writeEnvelopeText(w, requestId, encoder.finish(response));
}

}  // namespace engine
