#pragma once
// How many open descriptors page connections may take. Every relay needs descriptors of its own
// (the outbound socket, a TLS session's files, a watched file), so page connections must not take
// the last ones: a few hundred idle connections would otherwise leave no descriptor for the
// relays of the pages that are still working, and none for accepting the next page. Pure.
#include <cstdint>

namespace engine {

/// Descriptors kept free of page connections under an open-file limit of `openFileLimit`: a
/// quarter of it, at least 32 and at most 1024, and never more than half of it.
std::uint64_t descriptorReserve(std::uint64_t openFileLimit);

/// The lowest descriptor number that lies in the reserve. The system hands out the lowest free
/// number, so a page connection accepted on this number or above means that every number below
/// it is taken: page connections have reached their bound.
std::uint64_t inboundDescriptorBound(std::uint64_t openFileLimit);

}  // namespace engine
