#include "relay/relay_client.hpp"

#include <charconv>

#include "relay/transfer.hpp"
#include "relay/transport.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

/// Bytes of a redirect answer's body read (and dropped) so that its connection can be reused.
constexpr std::size_t redirectBodyDrainLimit = 2048;

bool smallOrUnknownLength(const HeaderList& headers) {
  std::string_view text = headerValue(headers, "Content-Length");
  if (text.empty()) {
    return true;
  }
  std::uint64_t length = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec != std::errc() || ptr != text.data() + text.size() || length <= redirectBodyDrainLimit;
}

}  // namespace

Exchange::Exchange(Transport& transport, OutboundRequest request, ExchangeOptions options)
    : Via(transport), Request(std::move(request)), Options(options) {}

Exchange::~Exchange() { cancel("canceled"); }

void Exchange::cancel(std::string reason) {
  std::shared_ptr<Transfer> current;
  {
    std::lock_guard lock(Mutex);
    if (!CancelReason) {
      CancelReason = reason;
    }
    current = std::move(Current);
  }
  if (current) {
    current->cancel(std::move(reason));
  }
}

bool Exchange::adopt(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(Mutex);
  if (CancelReason) {
    return false;
  }
  Current = transfer;
  return true;
}

asio::awaitable<ExchangeHead> Exchange::start() {
  ExchangeHead out;
  if (Options.Timeout) {
    // Saturates: a limit too large for the clock means no limit, never one in the past.
    Deadline = deadlineAfter(std::chrono::steady_clock::now(), *Options.Timeout);
  }
  const std::string firstMethod = Request.Method.empty() ? std::string("GET") : Request.Method;
  ParsedURL url = parseTargetURL(Request.URL);
  if (!url.ParseError.empty() || !url.SendError.empty()) {
    out.Error = clientErrorText(firstMethod, Request.URL,
                                url.ParseError.empty() ? url.SendError : url.ParseError);
    co_return out;
  }
  const std::string firstURL = url.URL;
  // Error texts quote the URL as the page gave it for the first request, so that the relay can
  // find it there and replace it.
  auto quoteURL = [&](const std::string& normalized) {
    return normalized == firstURL ? Request.URL : normalized;
  };
  auto body = Request.Body ? std::make_shared<const std::string>(*Request.Body)
                           : std::shared_ptr<const std::string>();

  RedirectState state;
  state.FirstHost = url.Host;
  state.CurrentURL = url.URL;
  state.Method = firstMethod;
  HeaderList headers = Request.Headers;
  bool sendBody = static_cast<bool>(body);
  std::int64_t timeoutMs = Options.Timeout ? Options.Timeout->count() : 0;

  for (;;) {
    HopRequest hop;
    hop.Method = state.Method;
    hop.URL = url.URL;
    hop.HostIsIP = url.HostIsIP;
    hop.Headers = headers;
    hop.Body = sendBody ? body : nullptr;
    hop.Proxy = Via.proxyFor(url);
    TransferOptions transferOptions = Via.transferOptions(Deadline, timeoutMs);
    transferOptions.ReceiveBufferBytes = Options.ReceiveBufferBytes;
    auto transfer = Transfer::create(Via.pool(), std::move(hop), std::move(transferOptions));
    if (!adopt(transfer)) {
      std::lock_guard lock(Mutex);
      out.Error = clientErrorText(firstMethod, quoteURL(state.CurrentURL), *CancelReason);
      co_return out;
    }
    transfer->start();
    TransferEvent event = co_await transfer->next();
    if (event.Type != TransferEvent::Kind::Head) {
      out.Error = clientErrorText(firstMethod, quoteURL(state.CurrentURL),
                                  event.Error.empty() ? "the answer ended early" : event.Error);
      co_return out;
    }
    if (Options.Stamps != nullptr) {
      applyHopTiming(*Options.Stamps, event.Timing);
    }
    std::optional<std::string> location;
    if (hasHeader(event.Headers, "Location")) {
      location = std::string(headerValue(event.Headers, "Location"));
    }
    HopDecision decision = nextHop(state, event.Status, location, Options.Policy);
    if (decision.Verdict == HopDecision::Action::Final) {
      out.Status = event.Status;
      out.Headers = std::move(event.Headers);
      out.URL = state.CurrentURL;
      co_return out;
    }
    if (decision.Verdict == HopDecision::Action::Fail) {
      transfer->cancel("canceled");
      out.Error = clientErrorText(firstMethod, quoteURL(decision.ErrorURL), decision.Error);
      co_return out;
    }
    if (decision.RecordedHop && Options.Hops != nullptr) {
      Options.Hops->push_back(*decision.RecordedHop);
    }
    // Read a little of the redirect answer's body so that a short one leaves its connection
    // reusable; a long one is cut (its connection closes).
    if (smallOrUnknownLength(event.Headers)) {
      std::size_t drained = 0;
      for (;;) {
        TransferEvent piece = co_await transfer->next();
        if (piece.Type != TransferEvent::Kind::Data) {
          break;
        }
        drained += piece.Data.size();
        if (drained > redirectBodyDrainLimit) {
          break;
        }
      }
    }
    transfer->cancel("canceled");
    if (!decision.Next.SendError.empty()) {
      std::string target = decision.NextState.CurrentURL;
      out.Error = clientErrorText(firstMethod, target, decision.Next.SendError);
      co_return out;
    }
    std::string referer = refererFor(state.CurrentURL, decision.Next.URL);
    headers = redirectHeaders(Request.Headers, decision.NextState.BodyDropped,
                              decision.NextState.StripSensitive, referer);
    sendBody = decision.SendBody && body;
    state = std::move(decision.NextState);
    url = std::move(decision.Next);
  }
}

asio::awaitable<BodyPiece> Exchange::read() {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard lock(Mutex);
    transfer = Current;
    if (!transfer) {
      BodyPiece end;
      end.End = true;
      end.Error = CancelReason ? *CancelReason : std::string("no answer to read");
      co_return end;
    }
  }
  TransferEvent event = co_await transfer->next();
  BodyPiece piece;
  if (event.Type == TransferEvent::Kind::Data) {
    piece.Data = std::move(event.Data);
  } else {
    piece.End = true;
    piece.Error = std::move(event.Error);
  }
  co_return piece;
}

std::unique_ptr<Exchange> RelayClient::exchange(OutboundRequest request, TimingStamps* stamps) const {
  ExchangeOptions options;
  options.Policy = Policy;
  options.Hops = Hops;
  options.Stamps = stamps;
  options.Timeout = Timeout;
  options.ReceiveBufferBytes = wholeBodyReceiveBufferBytes;
  return std::make_unique<Exchange>(*Via, std::move(request), options);
}

RelayClient newRelayClient(const std::optional<RequestSettings>& settings,
                           std::chrono::nanoseconds defaultTimeout, std::vector<RedirectHop>& hops,
                           Transport& shared, Transport& insecure) {
  RelayClient client;
  client.Via = &chooseTransport(settings, shared, insecure);
  client.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(defaultTimeout);
  if (settings && settings->TimeoutMs > 0) {
    client.Timeout = std::chrono::milliseconds(settings->TimeoutMs);
  }
  client.Policy = (!settings || settings->FollowRedirects) ? RedirectPolicy::FollowAndRecord
                                                           : RedirectPolicy::StopAtFirst;
  client.Hops = &hops;
  return client;
}

}  // namespace engine
