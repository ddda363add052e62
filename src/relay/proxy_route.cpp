#include "relay/proxy_route.hpp"

#include "base/request_id.hpp"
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
#include "relay/transport.hpp"

#include <utility>

namespace engine {

namespace asio = boost::asio;

namespace {

/// Answers with an envelope's JSON text (see writeEnvelope), handing the text to the server.
asio::awaitable<void> writeEnvelopeText(ResponseWriter& w, std::string requestId,
                                        std::string text) {
  setHeader(w.header(), "Content-Type", "application/json");
  setHeader(w.header(), "X-Request-Id", requestId);
  w.writeHeader(200);
  co_await w.writeOwned(std::move(text));
}

}  // namespace

std::string buildFaultText(const BuiltOutbound& built) {
  if (built.Fault == BuildFault::NoURL) {
    return "Target URL is required";
  }
  if (built.Fault == BuildFault::BadBody || built.Fault == BuildFault::BadInclude ||
      built.Fault == BuildFault::BadTls) {
    return "Invalid JSON payload: " + built.Reason;
  }
  return "Failed to create request: " + built.Reason;
}

namespace {

/// One relay, as its steps after the build see it.
struct ProxyRelay {
  std::string RequestID;
  TimePoint Start;  ///< start of handling
  TimePoint Sent;   ///< just before the request was handed to the exchange
  StopSignal* PageDone = nullptr;
  std::size_t AnswerLimit = 0;
};

/// Step 4: sends the request and takes the final answer's head. A failure is told as the page's
/// leaving once the page has gone, and logged here.
asio::awaitable<ExchangeHead> exchangeHead(Exchange* exchange, const ProxyRelay* relay,
                                           const std::string* pageURL) {
  if (const auto& chosen = exchange->request().Proxy) {
    // The page's proxy: its URL holds no credentials ("" for a direct connection).
    logInfo("proxy request", {{"reqId", relay->RequestID},
                              {"method", exchange->request().Method},
                              {"url", redactPassword(*pageURL, "xxxxx")},
                              {"proxy", chosen->URL}});
  } else {
    logInfo("proxy request", {{"reqId", relay->RequestID},
                              {"method", exchange->request().Method},
                              {"url", redactPassword(*pageURL, "xxxxx")}});
  }
  ExchangeHead head = co_await exchange->start();
  if (head.Error && relay->PageDone->fired()) {
    head.Error = pageGoneError(exchange->request());
  }
  if (head.Error) {
    logWarn(
        "proxy request failed",
        {{"reqId", relay->RequestID},
         // The API key added to the query is never logged.
         {"error", clientErrorText(quotingURLAs(*head.Error, exchange->request().URL, *pageURL))},
         {"elapsed", elapsedMs(relay->Start, TimePoint::now())}});
  } else if (!head.Stamps.FirstByte) {
    head.Stamps.FirstByte = TimePoint::now();  // not reported by the transport: now is close
  }
  co_return head;
}

/// The envelope's JSON text, or why the answer's body could not be read.
struct EnvelopeText {
  std::string Text;
  std::string Error;
};

/// Step 5: the envelope, with the answer's body encoded into it while it arrives: the raw answer
/// is never held whole, only its text in the envelope (base64, a third larger, or escaped text).
/// A failure is told as the page's leaving once the page has gone. Logs the answer.
asio::awaitable<EnvelopeText> readEnvelope(Exchange* exchange, ExchangeHead head,
                                           const ProxyRelay* relay) {
  const TimePoint bodyStart = TimePoint::now();
  ProxyResponse response = envelopeHead(head);
  EnvelopeEncoder encoder;
  encoder.begin(response, announcedLength(head.Headers));
  WholeBody body = co_await readWholeBody(exchange, relay->AnswerLimit, &encoder,
                                          response.BodyEncoding != "base64");
  if (body.TooLarge) {
    body.Error = answerTooLargeText(relay->AnswerLimit);
  }
  if (!body.Error.empty() && relay->PageDone->fired()) {
    body.Error = std::string(pageGoneText);
  }
  if (!body.Error.empty()) {
    co_return EnvelopeText{{}, std::move(body.Error)};
  }
  const TimePoint bodyEnd = TimePoint::now();
  TimingBreakdown timing =
      timingBreakdown(head.Stamps, relay->Start, relay->Sent, bodyStart, bodyEnd);
  completeEnvelope(response, head, {body.Size, timing, relay->Start, relay->RequestID});
  addConnectionReport(response, head, bodyStart, bodyEnd);
  logInfo("proxy response",
          {{"reqId", relay->RequestID},
           {"status", response.Status},
           {"size", response.SizeBytes},
           {"elapsed", response.Timing.Total},
           {"encoding", response.BodyEncoding},
           {"redirects", static_cast<std::int64_t>(response.RedirectChain.size())}});
  co_return EnvelopeText{encoder.finish(response), {}};
}

}  // namespace

std::string answerTooLargeText(std::size_t limit) {
  return "answer body larger than the engine's limit of " + std::to_string(limit) + " bytes";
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
                                  std::size_t answerLimit, StopSignal* graceOver) {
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
      co_await planOutbound(std::move(*decoded), RelayKind::Proxy, config.RequestTimeout);
  if (built.Fault != BuildFault::None) {
    co_await respondError(w, requestId, buildFaultText(built), start);
    co_return;
  }
  OutboundPlan& plan = built.Plan;

  // 4. Exchange: the request goes out, redirects are followed, the final head comes back. The
  // page leaving cancels the exchange at once, wherever it is, until the body has been read.
  // Declared before the exchange, so that it outlives it: a page identity's transport is closed
  // only while no relay holds it.
  std::shared_ptr<Transport> transport = chooseTransport(plan.SkipVerify, std::move(plan.Identity),
                                                         sharedTransport, insecureTransport);
  Exchange exchange(*transport, std::move(plan.Request), plan.Options);
  const ProxyRelay relay{requestId, start, TimePoint::now(), &r.done(), answerLimit};
  StopSignal::Subscription pageGone = cancelWhenPageGoes(r.done(), exchange);
  StopSignal::Subscription shutdown = cancelOnShutdown(graceOver, exchange);
  ExchangeHead head = co_await exchangeHead(&exchange, &relay, &plan.PageURL);
  if (head.Error) {
    co_await respondError(w, requestId, "Request failed: " + clientErrorText(*head.Error), start);
    co_return;
  }

  // 5. Envelope: the answer's body read into it.
  EnvelopeText envelope = co_await readEnvelope(&exchange, std::move(head), &relay);
  pageGone = {};
  if (!envelope.Error.empty()) {
    exchange.cancel(envelope.Error);
    co_await respondError(w, requestId, "Failed to read response: " + envelope.Error, start);
    co_return;
  }

  // 6. Answer the page.
  co_await writeEnvelopeText(w, requestId, std::move(envelope.Text));
}

}  // namespace engine
