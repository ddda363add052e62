#pragma once
// The engine's own listening endpoint, so that outbound connections can refuse to reach it.
//
// A page could otherwise make the engine its own client: a relay or a tunnel aimed at the
// engine's port arrives at the engine as a request without the page's Origin, past the rules
// that guard the change hub and the routes. Every outbound connect (each relay hop and each
// WebSocket dial) asks isOwnEndpoint() about the address it is about to connect to, after name
// resolution, so names, literal addresses and redirect targets are all covered.
//
// Threads: set once by the start-up sequence after binding; read from any thread.
#include <cstdint>
#include <string>

struct sockaddr;

namespace engine {

/// Records the address and port the engine listens on (`address` is an IPv4 or IPv6 literal;
/// a text that is neither clears the record).
void setOwnEndpoint(const std::string& address, std::uint16_t port);

/// True when a connect to `address` would reach the engine's own listener: same port, and the
/// listening address itself, the unspecified address of its family (0.0.0.0 or ::, which the
/// system connects to the local host), or an IPv4 address written as an IPv4-mapped IPv6 one.
bool isOwnEndpoint(const sockaddr* address);

/// The engine's endpoint as "127.0.0.1:10533" or "[::1]:10533"; empty before it was set.
std::string ownEndpointText();

/// The reason an outbound connection to the engine itself was refused, for error texts.
std::string ownEndpointRefusal();

}  // namespace engine
