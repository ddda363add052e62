#include "engine/memory_return.hpp"

#include <malloc.h>

namespace engine {

void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

MemoryReturn::MemoryReturn(boost::asio::io_context& ioc, std::chrono::milliseconds period,
                           std::size_t spareBytes)
    : Timer(ioc), Period(period), SpareBytes(spareBytes) {
  arm();
}

MemoryReturn::~MemoryReturn() {
  Timer.cancel();
}

void MemoryReturn::arm() {
  Timer.expires_after(Period);
  Timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      return;  // cancelled: the MemoryReturn is going away
    }
#if defined(__GLIBC__)
    // A heap whose free space is as it was at the last look has nothing new to give back.
    const auto free = static_cast<std::size_t>(mallinfo2().fordblks);
    if (free > SpareBytes && free != LastFree) {
      malloc_trim(0);
    }
    LastFree = free;
#endif
    arm();
  });
}

}  // namespace engine
