#pragma once
// Choice of the outbound proxy for a target, from the variables HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (or their small-letter forms). Pure apart from readProxyEnvironment.
#include <string>
#include <string_view>

namespace engine {

/// The three proxy settings, each the first non-empty value of its capital and small-letter name.
struct ProxyEnvironment {
  std::string HTTPProxy;   ///< HTTP_PROXY, http_proxy: used for http:// targets
  std::string HTTPSProxy;  ///< HTTPS_PROXY, https_proxy: used for https:// targets
  std::string NoProxy;     ///< NO_PROXY, no_proxy: targets that go direct
};

/// Reads the variables once. Thread safety: reads the environment; call at start-up.
ProxyEnvironment readProxyEnvironment();

/// True when `host` (lower case, no brackets) is "localhost" or a loopback address (127.0.0.0/8,
/// ::1, ::ffff:127.x.x.x).
bool isLoopbackTarget(std::string_view host);

/// True when NO_PROXY text `noProxy` exempts `host` on `port` (decimal, the scheme's default when
/// the URL names none). Entries are separated by commas, trimmed and compared in small letters:
/// "*" exempts everything; an IP address or a CIDR range matches addresses; "example.com" matches
/// that host and every name below it, ".example.com" and "*.example.com" only the names below it;
/// an entry with ":port" matches only that port.
bool matchesNoProxy(std::string_view noProxy, std::string_view host, std::string_view port);

/// The proxy URL to use for a target, or empty for a direct connection: none for loopback targets,
/// for targets exempted by NO_PROXY, and for schemes other than http and https. A proxy value
/// without a known scheme (http, https, socks5, socks5h) is taken as "http://" + value.
std::string proxyForTarget(const ProxyEnvironment& env, std::string_view scheme,
                           std::string_view host, std::string_view port);

}  // namespace engine
