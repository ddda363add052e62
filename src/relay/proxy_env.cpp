/*
 * Decides whether a request goes out directly or through a proxy set in the environment. The
 * settings are gathered into a record, and the choice then depends on that record and the target
 * alone: the scheme picks a setting, then loopback hosts and the exemption list can still turn it
 * into a direct connection. Addresses are compared as 16 bytes, so an IPv4 address equals its
 * IPv4-mapped IPv6 form.
 */
#include "relay/proxy_env.hpp"

#include "base/text.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <arpa/inet.h>

namespace engine {

namespace {

// A variable that is set but empty counts as unset, so an empty HTTP_PROXY lets http_proxy decide.
std::string firstNonEmpty(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

/// An IP address as 16 bytes (IPv4 in its IPv4-mapped IPv6 form).
struct IPAddress {
  std::array<unsigned char, 16> Bytes{};
  bool V4 = false;
};

std::optional<IPAddress> parseIP(std::string_view text) {
  std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.V4 = true;
    ip.Bytes[10] = 0xff;
    ip.Bytes[11] = 0xff;
    std::memcpy(ip.Bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.Bytes.data(), &v6, 16);
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.V4 = std::memcmp(ip.Bytes.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool prefixMatches(const IPAddress& a, const IPAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // The last, partial byte keeps only its high bits: with 108 bits, 13 bytes are compared whole
    // and 4 bits remain, so the mask is 0xf0. A count of 0 compares nothing and matches.
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.Bytes[static_cast<std::size_t>(i)] & mask) !=
        (b.Bytes[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

bool isNumber(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool matchesEntry(std::string_view entry, std::string_view host,
                  const std::optional<IPAddress>& hostIP, std::string_view port) {
  // CIDR range.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    // The digit test keeps out signs and blanks that atoi would take, and three digits at most
    // keep its result from overflowing.
    if (!net || !hostIP || !isNumber(bitsText) || bitsText.size() > 3) {
      return false;
    }
    int bits = std::atoi(std::string(bitsText).c_str());
    if (net->V4) {
      if (bits > 32 || !hostIP->V4) {
        return false;
      }
      bits += 96;
    } else if (bits > 128) {
      return false;
    }
    return prefixMatches(*net, *hostIP, bits);
  }
  // Split an optional port: "host:port" or "[v6]:port"; a bare IPv6 address has no port.
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (entry.starts_with("[")) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    entryHost = entry.substr(1, close - 1);
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') {
        return false;
      }
      entryPort = entry.substr(close + 2);
    }
  } else if (auto colon = entry.rfind(':');
             colon != std::string_view::npos && entry.find(':') == colon) {
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
    if (entryHost.empty()) {
      return false;
    }
  }
  // An entry without a port holds for every port. Ports are compared as text, hence the caller's
  // need to pass the scheme's default.
  if (!entryPort.empty() && entryPort != port) {
    return false;
  }
  // An address entry is settled here by equality and never reaches the name suffix rules.
  if (auto ip = parseIP(entryHost)) {
    return hostIP && ip->Bytes == hostIP->Bytes;
  }
  if (entryHost.empty()) {
    return false;
  }
  if (entryHost.starts_with("*.")) {
    entryHost.remove_prefix(1);
  }
  if (entryHost.starts_with(".")) {
    return host.size() > entryHost.size() && host.ends_with(entryHost);
  }
  // The character before the suffix must be a dot: for "example.com", "api.example.com" has one at
  // 15 - 11 - 1 = 3 and matches, while "badexample.com" has a 'd' at 2 and does not.
  return host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                               host[host.size() - entryHost.size() - 1] == '.');
}

}  // namespace

ProxyEnvironment readProxyEnvironment() {
  ProxyEnvironment env;
  env.HTTPProxy = firstNonEmpty("HTTP_PROXY", "http_proxy");
  env.HTTPSProxy = firstNonEmpty("HTTPS_PROXY", "https_proxy");
  env.NoProxy = firstNonEmpty("NO_PROXY", "no_proxy");
  return env;
}

bool isLoopbackTarget(std::string_view host) {
  std::string h = toLowerAscii(host);
  if (h == "localhost") {
    return true;
  }
  auto ip = parseIP(h);
  if (!ip) {
    return false;
  }
  if (ip->V4) {
    return ip->Bytes[12] == 127;
  }
  static constexpr std::array<unsigned char, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return ip->Bytes == loopback6;
}

bool matchesNoProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = toLowerAscii(host);
  auto hostIP = parseIP(h);
  std::size_t start = 0;
  // After the last entry start is size + 1, which ends the loop. A trailing comma gives one more
  // pass with an empty entry, which is skipped.
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) {
      comma = noProxy.size();
    }
    std::string entry = toLowerAscii(trimBlanks(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (matchesEntry(entry, h, hostIP, port)) {
      return true;
    }
  }
  return false;
}

std::string proxyForTarget(const ProxyEnvironment& env, std::string_view scheme,
                           std::string_view host, std::string_view port) {
  std::string s = toLowerAscii(scheme);
  // The last arm is a temporary, so the whole expression yields a copy, and the reference keeps it
  // alive to the end of the function.
  const std::string& proxy = s == "http"    ? env.HTTPProxy
                             : s == "https" ? env.HTTPSProxy
                                            : std::string();
  if (proxy.empty() || isLoopbackTarget(host)) {
    return {};
  }
  std::string_view effectivePort = port;
  if (effectivePort.empty()) {
    effectivePort = s == "https" ? "443" : "80";
  }
  if (matchesNoProxy(env.NoProxy, host, effectivePort)) {
    return {};
  }
  auto sep = proxy.find("://");
  if (sep != std::string::npos) {
    std::string proxyScheme = toLowerAscii(std::string_view(proxy).substr(0, sep));
    if (proxyScheme == "http" || proxyScheme == "https" || proxyScheme == "socks5" ||
        proxyScheme == "socks5h") {
      return proxy;
    }
  }
  return "http://" + proxy;
}

}  // namespace engine
