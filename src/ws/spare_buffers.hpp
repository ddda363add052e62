#pragma once
// Read and write buffers that tunnels put down, kept per thread for the next tunnel step that
// needs one of the same size. A tunnel gives its read buffer back whenever it waits for the next
// message, so that idle tunnels hold none; without the spares a tunnel relaying message after
// message would free and allocate its buffers for every message.
#include <cstddef>
#include <memory>

namespace engine::ws {

/// A heap buffer of a fixed size whose bytes start unset. Made from the calling thread's spares
/// when one of that size is there; given back to the spares of the thread that drops it, which
/// keeps a few (at most 16 buffers and 256 KiB) and frees the rest.
class SpareBuffer {
 public:
  SpareBuffer() = default;
  explicit SpareBuffer(std::size_t size);
  SpareBuffer(SpareBuffer&& other) noexcept;
  SpareBuffer& operator=(SpareBuffer&& other) noexcept;
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;
  ~SpareBuffer();

  /// Gives the buffer back; empty afterwards.
  void reset() noexcept;

  char* get() const noexcept { return Data.get(); }
  std::size_t size() const noexcept { return Size; }
  explicit operator bool() const noexcept { return Data != nullptr; }

 private:
  std::unique_ptr<char[]> Data;
  std::size_t Size = 0;
};

/// Buffers kept by the calling thread right now (for tests).
std::size_t spareBufferCount() noexcept;

}  // namespace engine::ws
