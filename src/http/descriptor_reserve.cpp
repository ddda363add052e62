/*
 * Splits the open-file limit between page connections and a reserve.
 */
#include "http/descriptor_reserve.hpp"

#include <algorithm>

namespace engine {

std::uint64_t descriptorReserve(std::uint64_t openFileLimit) {
  constexpr std::uint64_t least = 32;
  constexpr std::uint64_t most = 1024;
  // 256 gives 64; 8192 is capped at 1024; 40 is raised to 32, then halved to 20.
  return std::min(std::clamp<std::uint64_t>(openFileLimit / 4, least, most), openFileLimit / 2);
}

std::uint64_t inboundDescriptorBound(std::uint64_t openFileLimit) {
  return openFileLimit - descriptorReserve(openFileLimit);
}

}  // namespace engine
