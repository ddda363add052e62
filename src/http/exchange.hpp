#pragma once
// What a route handler sees of one inbound HTTP request and its answer. The server implements
// these interfaces on a connection; tests can implement them with fakes.
//
// Threading: a handler runs on its connection's strand. Every member below must be called from
// that strand (the handler's own coroutine, or tasks it spawns on the same executor).
#include "engine/stop_signal.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

/// Result of reading an inbound body through a limit.
struct BodyRead {
  std::string Data;  ///< the bytes read, at most `limit` of them
  bool TooLarge =
      false;  ///< the body is longer than the limit (Data holds its first `limit` bytes)
  boost::system::error_code
      Error;  ///< the read failed (time-out, connection lost); Data is partial
};

/// A connection taken over from the HTTP server for another protocol. The server forgets it: no
/// time-out, no shutdown, no further HTTP on it.
struct TakenConnection {
  boost::asio::ip::tcp::socket Socket;
  std::string Buffered;  ///< bytes the server had already read past the request head
};

/// The inbound request.
class Request {
 public:
  virtual ~Request() = default;

  std::string Method;     ///< exactly as sent
  std::string Target;     ///< request target as sent
  std::string Path;       ///< path part of the target (the router has checked it is clean)
  std::string RawQuery;   ///< query part of the target without the '?', empty when none
  unsigned Version = 11;  ///< 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList Headers;     ///< in the order received

  /// Reads the whole body, at most `limit` bytes (a negative limit counts as 0). A body longer
  /// than the limit gives TooLarge, and the server closes the connection after this answer.
  /// A second call returns an empty body.
  virtual boost::asio::awaitable<BodyRead> readBody(std::int64_t limit) = 0;

  /// Fires when the request's lifetime ends: the page's connection closed or failed, a write to
  /// it failed or ran past the write deadline, or the server is done with the request. Relays
  /// cancel their outbound exchange when it fires. Watching for the page going away starts once the
  /// body has been read (or skipped).
  virtual StopSignal& done() = 0;

  /// The handler refuses the request without reading its body: what of the body is still on its
  /// way when the handler returns is not waited for; the connection closes after the answer
  /// instead. So a refusal goes out as soon as the head has been read, and a body announced but
  /// never sent cannot hold it back. A request whose body has been read whole is not affected.
  virtual void refuseBody() {}

  /// Takes the connection over (WebSocket). Empty when the server cannot hand it over (an answer
  /// was already started). After this the response writer must not be used.
  virtual boost::asio::awaitable<std::optional<TakenConnection>> takeOver() = 0;
};

/// The answer being written. Until the first flush, status, headers and body are buffered and
/// sent as one answer with a Content-Length when the handler returns. After a flush the head has
/// gone out and the body continues in chunked transfer coding (HTTP/1.1).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// Headers of the answer; changes after the head was sent have no effect.
  virtual HeaderList& header() = 0;

  /// Sets the status code (200 when never called). Only the first call counts.
  virtual void writeHeader(int status) = 0;

  /// Appends body bytes. Before the first flush they are buffered; after it each call sends one
  /// chunk. Returns false when the write failed (page gone, write deadline passed); the failure
  /// also fires Request::done().
  virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;

  /// Like write(), but hands the bytes over: a writer that buffers the answer keeps `data`
  /// itself instead of copying it, which matters for large answers built whole (the relay's
  /// envelope). This default copies through write().
  virtual boost::asio::awaitable<bool> writeOwned(std::string data) {
    co_return co_await write(data);
  }

  /// Sends the head (if not yet sent) and whatever is buffered to the page now.
  virtual boost::asio::awaitable<bool> flush() = 0;

  /// Moves the answer's write deadline to `timeout` from now. An answer normally has to be out by
  /// a fixed deadline from the end of the request head; a stream that may last for hours renews
  /// it before each write instead, so that only a page that stops taking the answer for that
  /// long ends it. Writers without a deadline ignore it.
  virtual void renewWriteDeadline(std::chrono::steady_clock::duration timeout) { (void)timeout; }

  /// Ends the answer without its proper end: nothing more is written (no last chunk) and the
  /// connection is closed, so that the page sees a cut answer rather than a complete one. Fires
  /// Request::done(); later writes fail.
  virtual void abort() = 0;
};

}  // namespace engine
