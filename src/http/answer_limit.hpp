#pragma once
// The engine-wide bound on one relayed body: an answer body read by /proxy, one WebSocket message
// of a tunnel or of the hub.
#include <cstddef>

namespace engine {

/// Largest target answer body the relay reads (256 MiB). A longer one is cut off: the transfer
/// is aborted and the page gets "Failed to read response: " + answerTooLargeText(). One WebSocket
/// message is bounded alike.
inline constexpr std::size_t maxAnswerBodyBytes = std::size_t{256} << 20;

}  // namespace engine
