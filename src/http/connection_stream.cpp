/*
 * Sets up, closes and hands over one connection's socket; closing and handing over each set a flag
 * that makes a later close() do nothing.
 */
#include "http/connection_stream.hpp"

#include <utility>

namespace engine {

namespace asio = boost::asio;

ConnectionStream::ConnectionStream(asio::ip::tcp::socket socket) : Stream(std::move(socket)) {
  boost::system::error_code ignored;
  Stream.socket().non_blocking(true, ignored);
}

void ConnectionStream::close() {
  if (!isOpen()) {
    return;
  }
  Closed = true;
  boost::system::error_code ignored;
  Stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  Stream.close();
}

TakenConnection ConnectionStream::release() {
  TakenOver = true;
  Stream.expires_never();
  TakenConnection taken{Stream.release_socket(), {}};
  // The bytes must be copied out before consume(), which empties the buffer they lie in.
  auto data = Buffer.data();
  taken.Buffered.assign(static_cast<const char*>(data.data()), data.size());
  Buffer.consume(Buffer.size());
  return taken;
}

}  // namespace engine
