#pragma once
// How the engine's heap holds the memory of large answers. A binary answer's envelope is as
// large as the answer and a third more; glibc's allocator, left to adapt, gives such memory back
// to the system as soon as it is freed and maps it in anew for the next answer, one page fault
// per page, many times a second while large answers come in. `tuneAllocator` fixes the
// allocator's thresholds so that the heap keeps that memory between relays, and a MemoryReturn
// gives what stays free back to the system once it is no longer in use.
#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

/// Sets the allocator's thresholds: blocks up to 32 MiB come from the heap, and up to 64 MiB free
/// at the heap's top stay with it. Call once at start-up, before other threads run.
void tuneAllocator();

/// Every `period`, gives free heap memory back to the system when more than `spareBytes` of it is
/// free. Runs on the event loop until destroyed; destroy it before the io_context.
class MemoryReturn {
 public:
  MemoryReturn(boost::asio::io_context& ioc, std::chrono::milliseconds period,
               std::size_t spareBytes);
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

 private:
  void arm();

  boost::asio::steady_timer Timer;
  std::chrono::milliseconds Period;
  std::size_t SpareBytes;
  std::size_t LastFree = 0;  // free heap bytes at the last look
};

}  // namespace engine
