/*
 * Checks, over a table of descriptor limits, how many are held in reserve and that the inbound
 * bound is the rest.
 */
#include "http/descriptor_reserve.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(DescriptorReserve, KeepsAQuarterWithinItsBounds) {
  struct Case {
    std::uint64_t Limit;
    std::uint64_t Reserve;
  };
  // For 100 a quarter is 25, so the minimum of 32 applies; for 16 half wins over it.
  const auto cases = std::to_array<Case>({
      {16, 8},   // never more than half
      {64, 32},  // at least 32
      {100, 32},
      {256, 64},  // a quarter
      {1024, 256},
      {4096, 1024},  // at most 1024
      {1048576, 1024},
      {0, 0},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(descriptorReserve(c.Limit), c.Reserve) << c.Limit;
    EXPECT_EQ(inboundDescriptorBound(c.Limit), c.Limit - c.Reserve) << c.Limit;
  }
}

}  // namespace
}  // namespace engine
