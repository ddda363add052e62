/*
 * Recycles heap buffers through a list that each thread has for itself, so no lock is needed. The
 * constructor takes a kept buffer of exactly the wanted size or allocates one; reset, which the
 * destructor and move assignment also run, puts it back or frees it. A buffer dropped on another
 * thread joins that thread's list.
 */
#include "ws/spare_buffers.hpp"

#include <utility>
#include <vector>

namespace engine::ws {

namespace {

constexpr std::size_t maxSpareBuffers = 16;
constexpr std::size_t maxSpareBytes = 256 * 1024;

struct Spare {
  std::size_t Size;
  std::unique_ptr<char[]> Data;
};

struct Spares {
  std::vector<Spare> Kept;
  std::size_t Bytes = 0;
};

Spares& threadSpares() noexcept {
  thread_local Spares spares;
  return spares;
}

}  // namespace

SpareBuffer::SpareBuffer(std::size_t size) : Size(size) {
  Spares& spares = threadSpares();
  for (std::size_t i = spares.Kept.size(); i-- > 0;) {
    if (spares.Kept[i].Size == size) {
      Data = std::move(spares.Kept[i].Data);
      // The order of the list does not matter, so the last entry fills the gap and nothing is
      // shifted.
      spares.Kept[i] = std::move(spares.Kept.back());
      spares.Kept.pop_back();
      spares.Bytes -= size;
      return;
    }
  }
  Data = std::make_unique_for_overwrite<char[]>(size);
}

SpareBuffer::SpareBuffer(SpareBuffer&& other) noexcept
    : Data(std::move(other.Data)), Size(std::exchange(other.Size, 0)) {}

SpareBuffer& SpareBuffer::operator=(SpareBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    Data = std::move(other.Data);
    Size = std::exchange(other.Size, 0);
  }
  return *this;
}

SpareBuffer::~SpareBuffer() {
  reset();
}

void SpareBuffer::reset() noexcept {
  if (!Data) {
    return;
  }
  Spares& spares = threadSpares();
  // Both limits must hold: with 240 KiB kept, a buffer of 16 KiB still fits and one of 32 KiB is
  // freed.
  if (spares.Kept.size() < maxSpareBuffers && spares.Bytes + Size <= maxSpareBytes) {
    try {
      spares.Kept.push_back(Spare{Size, std::move(Data)});
      spares.Bytes += Size;
    } catch (...) {
      // No room for the entry: the buffer is freed below instead of kept.
    }
  }
  Data.reset();
  Size = 0;
}

std::size_t spareBufferCount() noexcept {
  return threadSpares().Kept.size();
}

}  // namespace engine::ws
