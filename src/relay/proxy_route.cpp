#include "relay/proxy_route.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/stop_signal.hpp"
#include "engine/worker_pool.hpp"
#include "http/error_reply.hpp"
#include "json/value.hpp"
#include "log/logger.hpp"
#include "base/base64.hpp"
#include "relay/cookies.hpp"
#include "relay/headers.hpp"
#include "relay/proxy_request.hpp"
#include "relay/query.hpp"
#include "relay/redirects.hpp"
#include "relay/relay_client.hpp"
#include "relay/request_decode.hpp"
#include "base/request_id.hpp"
#include "relay/status_text.hpp"
#include "relay/transport.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

/// Reason given when the page goes away during the exchange or the body read.
constexpr std::string_view pageGoneText = "request canceled: the page closed its connection";

/// The size of the answer body read (its text went into the envelope), or why it could not be
/// read.
struct WholeBody {
  std::size_t Size = 0;
  std::string Error;
};

/// The answer's announced Content-Length when it is a plain number, else 0. Only a hint for
/// reserving memory: the body read decides.
std::size_t announcedLength(const HeaderList& headers) {
  std::string_view text = headerValue(headers, "Content-Length");
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec == std::errc() && end == text.data() + text.size() ? length : 0;
}

/// Largest part of an answer encoded on the event loop in one go. Between two such slices the
/// loop runs whatever else is ready: escaping 64 KiB of the worst text (control characters, six
/// bytes each) takes well under a millisecond.
constexpr std::size_t encodeSliceBytes = 64 * 1024;

/// Raw answer bytes gathered before they are encoded. A batch this large goes to the worker pool
/// (escaping a MiB of text takes a few milliseconds, far more than the hop there and back);
/// smaller answers, most of them, are encoded on the loop in slices when they end.
constexpr std::size_t encodeBatchBytes = std::size_t{1} << 20;

/// Encodes `batch` into the envelope: on the worker pool when it is a whole batch, else on the
/// calling executor in slices. The relay waits meanwhile and nothing else touches `encoder`.
asio::awaitable<void> encodeBatch(EnvelopeEncoder* encoder, std::string batch) {
  if (batch.size() >= encodeBatchBytes) {
    auto encode = [encoder, batch = std::move(batch)]() mutable {
      encoder->add(batch);
      std::string().swap(batch);
      return encoder->bodyTextSize();
    };
    co_await sharedWorkerPool().run(std::move(encode));
    co_return;
  }
  std::string_view rest = batch;
  while (!rest.empty()) {
    const std::string_view slice = rest.substr(0, encodeSliceBytes);
    encoder->add(slice);
    rest.remove_prefix(slice.size());
    if (!rest.empty()) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

/// Reads the whole answer body and encodes it into the envelope in batches as it arrives; only
/// the size is kept. The limit bounds the envelope: the raw bytes read, and for a text answer
/// also its escaped text (up to six times as long), may not exceed it (the escaped text is
/// checked after each batch, so it passes the limit by a batch's text at most before the read
/// stops).
asio::awaitable<WholeBody> readWholeBody(Exchange* exchange, std::size_t limit,
                                         EnvelopeEncoder* encoder, bool countEscapedText) {
  WholeBody out;
  const auto tooLarge = [&]() -> WholeBody {
    exchange->cancel(answerTooLargeText(limit));
    out.Error = answerTooLargeText(limit);
    return std::move(out);
  };
  std::string batch;
  for (;;) {
    BodyPiece piece = co_await exchange->read();
    if (piece.End) {
      out.Error = std::move(piece.Error);
      if (!out.Error.empty()) {
        co_return out;
      }
      co_await encodeBatch(encoder, std::move(batch));
      encoder->closeBody();
      if (countEscapedText && encoder->bodyTextSize() > limit) {
        co_return tooLarge();
      }
      co_return out;
    }
    if (piece.Data.size() > limit - std::min(limit, out.Size)) {
      co_return tooLarge();
    }
    out.Size += piece.Data.size();
    if (batch.empty()) {
      batch = std::move(piece.Data);
    } else {
      batch += piece.Data;
    }
    if (batch.size() >= encodeBatchBytes) {
      co_await encodeBatch(encoder, std::move(batch));
      batch = std::string();
      if (countEscapedText && encoder->bodyTextSize() > limit) {
        co_return tooLarge();
      }
    }
  }
}

/// Replaces every occurrence of `from` in `text` by `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) {
    return text;
  }
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

/// The body sent for the page's "body": none for GET, HEAD and OPTIONS (any letter case) or an
/// absent body; a JSON text as its bytes; any other value re-written as compact JSON (the
/// decoder kept either as the text to send, which is taken over here).
std::optional<std::string> chooseBody(ProxyRequest& request) {
  if (!request.Body || request.Body->isNull() || isBodyless(request.Method)) {
    return std::nullopt;
  }
  return std::move(request.Body->Text);
}

void addCredentials(HeaderList& headers, const AuthConfig& auth) {
  if (auth.Type == "basic" && !auth.Basic.Username.empty()) {
    setHeader(headers, "Authorization",
              "Basic " + base64Encode(auth.Basic.Username + ":" + auth.Basic.Password));
  } else if (auth.Type == "bearer" && !auth.Bearer.Token.empty()) {
    setHeader(headers, "Authorization", "Bearer " + auth.Bearer.Token);
  } else if (auth.Type == "apikey" && auth.ApiKey.AddTo == "header" && !auth.ApiKey.Key.empty()) {
    setHeader(headers, canonicalHeaderName(auth.ApiKey.Key), auth.ApiKey.Value);
  }
}

}  // namespace

std::string answerTooLargeText(std::size_t limit) {
  return "answer body larger than the engine's limit of " + std::to_string(limit) +
         " bytes";
}

namespace {

/// Answers with an envelope's JSON text (see writeEnvelope), handing the text to the server.
asio::awaitable<void> writeEnvelopeText(ResponseWriter& w, std::string requestId, std::string text) {
  setHeader(w.header(), "Content-Type", "application/json");
  setHeader(w.header(), "X-Request-Id", requestId);
  w.writeHeader(200);
  co_await w.writeOwned(std::move(text));
}

}  // namespace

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

  BodyRead inbound = co_await r.readBody(config.MaxBodyBytes);
  if (inbound.Error && !inbound.TooLarge) {
    co_await respondError(w, requestId, "Invalid JSON payload: " + inbound.Error.message(), start);
    co_return;
  }
  auto decoded = co_await decodeInboundRequest(std::move(inbound.Data), inbound.TooLarge);
  if (!decoded) {
    co_await respondError(w, requestId, "Invalid JSON payload: " + decoded.Error, start);
    co_return;
  }
  ProxyRequest& request = *decoded;
  if (request.URL.empty()) {
    co_await respondError(w, requestId, "Target URL is required", start);
    co_return;
  }

  // The API key goes into the query of the URL sent; the page's URL stays for the log.
  std::string sentURL = request.URL;
  if (request.Auth && request.Auth->Type == "apikey" && request.Auth->ApiKey.AddTo == "query") {
    sentURL = setQueryParameter(request.URL, request.Auth->ApiKey.Key, request.Auth->ApiKey.Value);
  }

  OutboundRequest outbound;
  outbound.Method = request.Method.empty() ? std::string("GET") : request.Method;
  outbound.URL = sentURL;
  outbound.Body = chooseBody(request);
  if (!isValidMethod(outbound.Method)) {
    co_await respondError(w, requestId,
                          "Failed to create request: net/http: invalid method \"" +
                              outbound.Method + "\"",
                          start);
    co_return;
  }
  if (ParsedURL parsed = parseTargetURL(sentURL); !parsed.ParseError.empty()) {
    co_await respondError(w, requestId, "Failed to create request: " + parsed.ParseError, start);
    co_return;
  }
  if (request.Headers) {
    for (const auto& [name, value] : *request.Headers) {
      setHeader(outbound.Headers, canonicalHeaderName(name), value);
    }
  }
  stripHopByHopHeaders(outbound.Headers);
  if (request.Auth) {
    addCredentials(outbound.Headers, *request.Auth);
  }

  TimingStamps stamps;
  std::vector<RedirectHop> hops;
  RelayClient client = newRelayClient(request.Settings, config.RequestTimeout, hops,
                                      *sharedTransport, *insecureTransport);
  const std::string method = outbound.Method;
  const TimePoint sent = TimePoint::now();
  logInfo("proxy request", {{"reqId", requestId}, {"method", method}, {"url", redactPassword(request.URL, "xxxxx")}});

  std::unique_ptr<Exchange> exchange = client.exchange(std::move(outbound), &stamps);
  // The page leaving ends the exchange at once, wherever it is; a failure from then on is told
  // as the page's leaving.
  StopSignal::Subscription pageGone =
      r.done().onFire([ex = exchange.get()] { ex->cancel(std::string(pageGoneText)); });
  ExchangeHead head = co_await exchange->start();
  if (!head.Error.empty() && r.done().fired()) {
    head.Error = clientErrorText(method, sentURL, pageGoneText);
  }
  if (!head.Error.empty()) {
    // The log never shows the API key: the URL sent is quoted as the page gave it.
    std::string logged = replaceAll(head.Error, redactPassword(sentURL), redactPassword(request.URL));
    logWarn("proxy request failed",
            {{"reqId", requestId}, {"error", logged}, {"elapsed", elapsedMs(start, TimePoint::now())}});
    co_await respondError(w, requestId, "Request failed: " + head.Error, start);
    co_return;
  }
  if (!stamps.FirstByte) {
    stamps.FirstByte = TimePoint::now();
  }

  const TimePoint bodyStart = TimePoint::now();
  ProxyResponse response;
  response.Status = head.Status;
  response.StatusText = std::string(statusText(head.Status));
  response.Headers = flattenResponseHeaders(head.Headers);
  response.ContentType = std::string(headerValue(head.Headers, "Content-Type"));
  response.BodyEncoding = isBinaryContentType(response.ContentType) ? "base64" : "utf8";
  // The answer is encoded into the envelope while it arrives: the raw answer is never held
  // whole, only its text in the envelope (base64, a third larger, or escaped text).
  EnvelopeEncoder encoder;
  encoder.begin(response, announcedLength(head.Headers));

  WholeBody body = co_await readWholeBody(exchange.get(), answerLimit, &encoder,
                                          response.BodyEncoding != "base64");
  if (!body.Error.empty() && r.done().fired()) {
    body.Error = std::string(pageGoneText);
  }
  pageGone = {};
  if (!body.Error.empty()) {
    exchange->cancel(body.Error);
    co_await respondError(w, requestId, "Failed to read response: " + body.Error, start);
    co_return;
  }
  TimingBreakdown timing = timingBreakdown(stamps, start, sent, bodyStart);

  response.SizeBytes = static_cast<std::int64_t>(body.Size);
  response.TimeMs = timing.Total;
  response.Timing = timing;
  if (auto cookies = parseSetCookies(head.Headers); !cookies.empty()) {
    response.Cookies = std::move(cookies);
  }
  response.RedirectChain = std::move(hops);
  response.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           start.Wall.time_since_epoch())
                           .count();
  response.RequestID = requestId;

  logInfo("proxy response", {{"reqId", requestId},
                             {"status", response.Status},
                             {"size", response.SizeBytes},
                             {"elapsed", timing.Total},
                             {"encoding", response.BodyEncoding},
                             {"redirects", static_cast<std::int64_t>(response.RedirectChain.size())}});
  std::string text = encoder.finish(response);
  co_await writeEnvelopeText(w, requestId, std::move(text));
}

}  // namespace engine
