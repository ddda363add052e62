#pragma once
// The request a handler sees on a server connection: the head as read, and its body read from the
// socket on demand within the read deadline. Internal to the server. Thread safety: the
// connection's strand only.
#include "http/connection_stream.hpp"
#include "http/exchange.hpp"
#include "http/exchange_state.hpp"
#include "http/request_parser.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

class InboundRequest final : public Request {
 public:
  /// What the request tells its connection.
  struct Hooks {
    /// The body has been read (or there is none): watch for the page going away from now on.
    std::function<void()> BodyRead;
    /// The connection is being handed over: stop watching it and forget it.
    std::function<void()> TakingOver;
  };

  /// The request whose head `parser` has read: takes its method, target, version and header
  /// lines. Path and RawQuery are the caller's to fill. The three references must outlive it.
  InboundRequest(ConnectionStream& io, ExchangeState& exchange, RequestParser& parser, Hooks hooks);

  boost::asio::awaitable<BodyRead> readBody(std::int64_t limit) override;
  StopSignal& done() override { return Exchange.Done; }
  boost::asio::awaitable<std::optional<TakenConnection>> takeOver() override;
  void refuseBody() override { BodyRefused = true; }

  /// A request without a body counts as read at once, before the handler runs.
  void noteBodyless();

  /// True when some of the body is still on its way (the handler did not read it all).
  bool hasUnreadBody() const { return !Parser.is_done(); }

  /// True when the handler refused the request without its body (refuseBody()).
  bool isBodyRefused() const { return BodyRefused; }

  /// Skips what the handler left of the body, so the next request can be read. Gives up (and
  /// marks the connection to close) past a bound, on a failed read, or when the connection closes
  /// anyway.
  boost::asio::awaitable<void> discardBody();

 private:
  /// Reads more of the request body, failing with a time-out once the read deadline has passed:
  /// the stream's timer alone would not stop a client whose bytes keep arriving in time for each
  /// read.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readMore();

  /// Answers "Expect: 100-continue" before the first body read; the error of that write.
  boost::asio::awaitable<boost::system::error_code> sendContinueIfExpected();

  ConnectionStream& Io;
  ExchangeState& Exchange;
  RequestParser& Parser;
  Hooks Notify;
  bool BodyConsumed = false;
  bool BodyRefused = false;
};

}  // namespace engine
