#pragma once
// The proxy a page names for one request (the request record's "proxy" member): reading its text
// into what the transport hands to libcurl, and the check that keeps a proxied request from coming
// back to the engine. Pure apart from reading the engine's own endpoint.
//
// A page's proxy replaces the environment's proxy settings for that request, for every target
// (loopback names included: NO_PROXY does not apply), and for every redirect hop. "" means a
// direct connection even when the environment names a proxy.
#include "http/target_url.hpp"

#include <string>
#include <string_view>

namespace engine {

/// The page's proxy for one request.
struct PageProxy {
  /// "socks5h://proxy.test:1080": lower-case scheme, host and port (the scheme's default filled
  /// in), without user information; empty for a direct connection.
  std::string URL;
  std::string Username;  ///< percent-decoded; empty when the URL names none
  std::string Password;  ///< percent-decoded; never shown in a log line or an error text
};

/// A page's proxy text as read.
struct PageProxyReading {
  PageProxy Proxy;    ///< valid when Error is empty
  std::string Error;  ///< why the text cannot be used: `invalid proxy URL "...": reason`
};

/// Reads a "proxy" member: "" for none, else an absolute URL of scheme http, https, socks5
/// (names resolved by the engine) or socks5h (names resolved by the proxy), any letter case, with
/// an optional "user:password@" (percent escapes decoded), a host (name, IPv4 or bracketed IPv6)
/// and an optional port from 1 to 65535 (default 80 for http, 443 for https, 1080 for socks).
/// Refused: another scheme or none, no host, a bad port, a path other than "/", a query or a
/// fragment, a bad escape or a NUL byte in the user information. The error quotes the text with
/// its password replaced by "***".
PageProxyReading readPageProxy(std::string_view text);

/// True when a request through a proxy to `target` would reach the engine's own listener: the
/// target's port is the engine's and its host is the engine's address, the unspecified address,
/// "localhost" or a name under ".localhost". The proxy resolves any other name itself, so only
/// these are known here; the proxy's own address is checked where its socket opens.
bool proxiedTargetIsEngine(const ParsedURL& target);

}  // namespace engine
