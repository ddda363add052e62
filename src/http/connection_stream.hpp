#pragma once
// The socket of one accepted connection as the server's request, answer and session share it.
// Internal to the server. Thread safety: everything here runs on the connection's strand.
#include "http/exchange.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace engine {

struct ConnectionStream {
  /// Takes the accepted `socket` and makes it non-blocking, which lets a write be tried without
  /// waiting; asynchronous operations are not affected.
  explicit ConnectionStream(boost::asio::ip::tcp::socket socket);

  boost::beast::tcp_stream Stream;
  boost::beast::flat_buffer Buffer;  ///< bytes read past the current request head
  bool Closed = false;               ///< the socket was closed (by the server or by the shutdown)
  bool TakenOver = false;  ///< the socket was handed over (WebSocket); the server forgets it
  /// The page ended its side of the connection (or it failed): once the answers to what has
  /// arrived are written, nothing more can come, so the connection closes.
  bool PeerEnded = false;

  /// True while the socket is the server's and open.
  bool isOpen() const { return !Closed && !TakenOver; }

  /// Shuts the socket down and closes it; nothing once closed or handed over.
  void close();

  /// Hands the socket over, with the bytes already read past the request head, and stops its
  /// timer. The stream must not be used for HTTP afterwards.
  TakenConnection release();
};

}  // namespace engine
