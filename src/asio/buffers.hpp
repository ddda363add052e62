#pragma once
// Buffer-sequence helpers for writes that may be cut short.
#include <algorithm>
#include <array>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

/// `buffers` without their first `n` bytes: what is left to write after a write took `n`.
template <std::size_t N>
std::array<boost::asio::const_buffer, N> dropFront(std::array<boost::asio::const_buffer, N> buffers,
                                                   std::size_t n) {
  for (auto& buffer : buffers) {
    const std::size_t taken = std::min(n, buffer.size());
    buffer += taken;
    n -= taken;
  }
  return buffers;
}

/// Writes what a non-blocking `socket` takes at once of `buffers`: the bytes written, 0 when it
/// would block, or the error. Callers send the rest, dropFront(buffers, n), asynchronously.
template <class Socket, std::size_t N>
std::size_t writeNow(Socket& socket, const std::array<boost::asio::const_buffer, N>& buffers,
                     boost::system::error_code& ec) {
  std::size_t n = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    n = 0;
  }
  return n;
}

}  // namespace engine
