#pragma once
// Names of HTTP header fields: their canonical spelling and the hop-by-hop set, shared by the
// relays and the tunnel. Pure functions, no I/O; none of them fails.
#include <array>
#include <string>
#include <string_view>

namespace engine {

/// The nine hop-by-hop header names. Fixed at build time and only ever read.
inline constexpr std::array<std::string_view, 9> hopByHopHeaders{
    "Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

/// Canonical form of a header name: the first letter and every letter after a '-' in capitals,
/// all other letters small ("x-api-key" -> "X-Api-Key", "ETag" -> "Etag", "x_api_key" ->
/// "X_api_key"). A name holding any byte that is not an HTTP token character (a blank, for
/// instance) is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

/// True when `name` is one of `hopByHopHeaders`, letter case ignored.
bool isHopByHopHeader(std::string_view name);

}  // namespace engine
