#pragma once
// The X-Relay-Head header of /stream: the envelope's head as printable-ASCII JSON, and the bound
// that keeps it readable by a browser. Pure, no I/O.
//
// A browser refuses an answer whose head is too large ("Failed to fetch" in Chromium, whose limit
// for a whole answer head is 256 KiB), and the page then never learns why. A target's head of
// 100 KiB of control bytes would escape to six times that; so the engine bounds the header and
// says so in a short error head instead.
#include "relay/envelope.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

/// The longest X-Relay-Head value that the engine sends: 64 KiB.
inline constexpr std::size_t maxRelayHeadBytes = std::size_t{64} * 1024;

/// The X-Relay-Head value of `envelope`: its head as ASCII-only compact JSON, of any length.
std::string relayHeadText(const ProxyResponse& envelope);

/// The error text of an answer whose head does not fit: "Failed to read response: answer head
/// too large to pass to the page as X-Relay-Head (<size> bytes, limit <limit>)".
std::string relayHeadTooLargeText(std::size_t size, std::size_t limit = maxRelayHeadBytes);

/// An error message that the error envelope's head can carry within `limit`: `message` itself
/// when it is short enough however it escapes, otherwise its first bytes (cut at a character's
/// start) followed by " ... (error text cut to fit X-Relay-Head)".
std::string fitRelayErrorText(std::string message, std::size_t limit = maxRelayHeadBytes);

}  // namespace engine
