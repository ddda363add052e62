/*
 * Runs one outbound exchange as a chain of transfers, one per hop. `start()` builds a hop, waits
 * for its head and lets `nextHop` choose between ending, failing and going round again with new
 * headers, state and URL. The transfer that delivered the final head stays in `Current`, and
 * `read()` takes the body from it. `cancel()` may come from another thread at any moment, so
 * `Current` and `CancelReason` are touched only under `Mutex`.
 */
#include "relay/relay_client.hpp"

#include "engine/own_endpoint.hpp"
#include "relay/server_name.hpp"
#include "relay/transfer.hpp"
#include "relay/transport.hpp"

#include <charconv>
#include <utility>

namespace engine {

namespace asio = boost::asio;

namespace {

/// Bytes of a redirect answer's body read (and dropped) so that its connection can be reused.
constexpr std::size_t redirectBodyDrainLimit = 2048;

// A missing, malformed or overflowing length counts as unknown and gives true, because the drain
// loop in `start()` enforces the limit itself. Only a readable length above the limit, such as
// "4096", skips the drain.
bool smallOrUnknownLength(const HeaderList& headers) {
  std::string_view text = headerValue(headers, "Content-Length");
  if (text.empty()) {
    return true;
  }
  std::uint64_t length = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec != std::errc() || ptr != text.data() + text.size() || length <= redirectBodyDrainLimit;
}

/// Adds the hop that `head` answered to the exchange's trace; its connection becomes the final
/// one (a later hop replaces it).
void traceHop(ExchangeHead& out, const std::string& url, TransferEvent& head) {
  if (!out.Connection) {
    out.Connection.emplace();
  }
  const TimePoint now = TimePoint::now();
  // Both times begin as the arrival of the head; for a redirect, `start()` sets End again once the
  // body has been drained.
  out.Connection->Hops.push_back({url, head.Status, head.Timing, now, now});
  out.Connection->Final = std::move(head.Connection);
}

}  // namespace

// The transport is held by reference and must outlive the exchange.
Exchange::Exchange(Transport& transport, OutboundRequest request, ExchangeOptions options)
    : Via(transport), Request(std::move(request)), Options(options) {}

Exchange::~Exchange() {
  cancel("canceled");
}

// The first reason is kept, and a later call finds `Current` already moved out and does nothing
// more. The transfer is cancelled after the lock is released, so none of its code runs while
// `Mutex` is held.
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

// Checking the reason and storing the transfer under one lock leaves no gap: either a concurrent
// `cancel()` finds the transfer in `Current`, or this call sees the reason and refuses.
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
  // Returns `out` itself, so an error still carries the hops, stamps and connection facts gathered
  // before it.
  auto fail = [&](std::string url, std::string reason) {
    out.Error = clientError(Request.Method, std::move(url), std::move(reason));
    return std::move(out);
  };
  // Computed once for the whole exchange: each hop gets the same Deadline, so redirects do not
  // extend the limit.
  if (Options.Timeout) {
    // Saturates: a limit too large for the clock means no limit, never one in the past.
    Deadline = deadlineAfter(std::chrono::steady_clock::now(), *Options.Timeout);
  }
  ParsedURL url = Request.Target;
  if (!url.SendError.empty()) {
    co_return fail(Request.URL, url.SendError);
  }
  // The first request's URL is quoted as the page gave it, any other as resolved.
  auto quotedURL = [&, firstURL = url.URL](const std::string& normalized) {
    // `firstURL` is a copy because `url` is overwritten on each redirect.
    return normalized == firstURL ? Request.URL : normalized;
  };
  // The body moves into the one copy that every hop shares (a large body is not held twice).
  auto body = Request.Body ? std::make_shared<const std::string>(std::move(*Request.Body))
                           : std::shared_ptr<const std::string>();
  // Moving the string out leaves the optional engaged, so it is emptied explicitly; from here on
  // `body` tells whether there is one.
  Request.Body.reset();

  RedirectState state;
  state.FirstHost = url.Host;
  state.CurrentURL = url.URL;
  state.Method = Request.Method;
  HeaderList headers = Request.Headers;
  bool sendBody = body || Request.Form;
  std::int64_t timeoutMs = Options.Timeout ? Options.Timeout->count() : 0;
  const auto& identity = Via.settings().Identity;
  const std::string serverName = identity ? identity->Material.ServerName : std::string();

  for (;;) {
    HopRequest hop;
    hop.Method = state.Method;
    hop.URL = url.URL;
    hop.HostIsIP = url.HostIsIP;
    // Only the hop is rewritten. `url` and `state.CurrentURL` keep the original URL, which
    // redirects, the Referer and error texts are based on.
    if (auto named = namedHop(url, state.FirstHost, serverName)) {
      hop.URL = std::move(named->URL);
      hop.ConnectTo = std::move(named->ConnectTo);
      hop.HostHeader = std::move(named->HostHeader);
    }
    hop.Headers = headers;
    hop.Body = sendBody ? body : nullptr;
    hop.Form = sendBody ? Request.Form : nullptr;
    if (Request.Proxy) {
      // Tested on each hop, since a redirect can also lead to the engine.
      if (!Request.Proxy->URL.empty() && proxiedTargetIsEngine(url)) {
        co_return fail(quotedURL(state.CurrentURL), ownEndpointRefusal());
      }
      hop.PageProxy = true;
      hop.Proxy = Request.Proxy->URL;
      hop.ProxyUsername = Request.Proxy->Username;
      hop.ProxyPassword = Request.Proxy->Password;
    } else {
      hop.Proxy = Via.proxyFor(url);
    }
    TransferOptions transferOptions = Via.transferOptions(Deadline, timeoutMs);
    transferOptions.ReceiveBufferBytes = Options.ReceiveBufferBytes;
    transferOptions.ConnectionFacts = Options.ConnectionFacts;
    // Must come before the transfer is created, which moves `hop` away together with its Proxy.
    const auto& pool = Via.poolFor(url, hop.Proxy);
    auto transfer = Transfer::create(pool, std::move(hop), std::move(transferOptions));
    if (!adopt(transfer)) {
      // A refused adoption means that `CancelReason` is set, and it is never cleared, so the
      // dereference holds. The new transfer is dropped without being started.
      std::unique_lock lock(Mutex);
      std::string reason = *CancelReason;
      lock.unlock();
      co_return fail(quotedURL(state.CurrentURL), std::move(reason));
    }
    transfer->start();
    TransferEvent event = co_await transfer->next();
    if (event.Type != TransferEvent::Kind::Head) {
      co_return fail(quotedURL(state.CurrentURL),
                     event.Error.empty() ? "the answer ended early" : std::move(event.Error));
    }
    applyHopTiming(out.Stamps, event.Timing);
    if (Options.ConnectionFacts) {
      traceHop(out, state.CurrentURL, event);
    }
    std::optional<std::string> location;
    if (hasHeader(event.Headers, "Location")) {
      location = std::string(headerValue(event.Headers, "Location"));
    }
    HopDecision decision = nextHop(state, event.Status, location, Options.Policy);
    if (decision.Verdict == HopDecision::Action::Final) {
      // Redirect heads do not get here, so the time limit keeps running across hops until the
      // final head.
      if (Options.TimeoutEndsAtHead) {
        transfer->endDeadline();
      }
      out.Status = event.Status;
      out.Headers = std::move(event.Headers);
      out.URL = state.CurrentURL;
      co_return out;
    }
    if (decision.Verdict == HopDecision::Action::Fail) {
      transfer->cancel("canceled");
      co_return fail(quotedURL(decision.ErrorURL), std::move(decision.Error));
    }
    if (decision.RecordedHop) {
      out.Hops.push_back(*decision.RecordedHop);
    }
    // Read a little of the redirect answer's body so that a short one leaves its connection
    // reusable; a long one is cut (its connection closes).
    if (smallOrUnknownLength(event.Headers)) {
      std::size_t drained = 0;
      // Pieces of 1500 and 1000 bytes make 2500 and stop the loop after the second. An event other
      // than Data also stops it, and an error in it is ignored: the redirect itself is already
      // known, and after a cancellation `adopt` refuses the next hop.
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
    if (out.Connection) {
      out.Connection->Hops.back().End = TimePoint::now();
    }
    transfer->cancel("canceled");
    if (!decision.Next.SendError.empty()) {
      co_return fail(decision.NextState.CurrentURL, std::move(decision.Next.SendError));
    }
    // Needs the URL of the answered request, so it must run before `state` is replaced below.
    std::string referer = refererFor(state.CurrentURL, decision.Next.URL);
    // Filtered from the first request's headers rather than the last hop's, so an earlier hop's
    // Referer does not pile up or stick.
    headers = redirectHeaders(Request.Headers, decision.NextState.BodyDropped,
                              decision.NextState.StripSensitive, referer);
    sendBody = decision.SendBody && (body || Request.Form);
    state = std::move(decision.NextState);
    url = std::move(decision.Next);
  }
}

asio::awaitable<BodyPiece> Exchange::read() {
  std::shared_ptr<Transfer> transfer;
  {
    // The lock ends before the co_await: a coroutine may resume on another thread, where the mutex
    // could not be unlocked. The local shared_ptr keeps the transfer alive if `cancel()` empties
    // `Current` meanwhile.
    std::lock_guard lock(Mutex);
    transfer = Current;
    // Reached before a transfer was adopted or after `cancel()`; the latter reports its stored
    // reason.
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

}  // namespace engine
