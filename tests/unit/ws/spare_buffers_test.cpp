// Buffers put down by tunnels are reused on the same thread, within the per-thread bounds.
#include "ws/spare_buffers.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

TEST(SpareBuffers, ReusedBySizeOnTheSameThreadOnly) {
  const char* first = nullptr;
  {
    SpareBuffer a(32768);
    first = a.get();
  }
  SpareBuffer other(4096);
  EXPECT_NE(other.get(), first);  // another size does not take it
  SpareBuffer again(32768);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again.size(), 32768u);

  const char* dropped = nullptr;
  {
    SpareBuffer b(8192);
    dropped = b.get();
  }
  std::thread([&] {
    SpareBuffer elsewhere(8192);
    EXPECT_NE(elsewhere.get(), dropped);  // another thread's spares
  }).join();
}

TEST(SpareBuffers, KeepsAtMostSixteenBuffersAnd256KiB) {
  std::thread([] {
    {
      std::vector<SpareBuffer> many;
      for (int i = 0; i < 40; ++i) {
        many.emplace_back(1000 + i);
      }
    }
    EXPECT_EQ(spareBufferCount(), 16u);
  }).join();
  std::thread([] {
    {
      std::vector<SpareBuffer> large;
      for (int i = 0; i < 8; ++i) {
        large.emplace_back(100 * 1024);
      }
    }
    EXPECT_EQ(spareBufferCount(), 2u);  // a third would pass 256 KiB
  }).join();
}

TEST(SpareBuffers, MovedFromBufferGivesNothingBack) {
  std::thread([] {
    {
      SpareBuffer a(2048);
      SpareBuffer b = std::move(a);
      EXPECT_FALSE(a);
      b = SpareBuffer(2048);  // b's first buffer goes back here
    }
    // b's second buffer went back at the end of the scope; the moved-from a gave back nothing
    // (giving back b's first buffer a second time would also free it twice).
    EXPECT_EQ(spareBufferCount(), 2u);
  }).join();
}

}  // namespace
}  // namespace engine::ws
