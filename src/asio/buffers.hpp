#pragma once
// Buffer-sequence helpers for writes that may be cut short.
#include <algorithm>
#include <array>
#include <cstddef>

#include <boost/asio/buffer.hpp>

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

}  // namespace engine
