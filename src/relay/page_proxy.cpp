/*
 * Turns the proxy URL a page names into an address, a user name and a password for the transport,
 * and tells whether a target reached through a proxy would be the engine itself. Reading splits
 * the text, then checks scheme, host, port and path in that order; each refusal passes through one
 * lambda, which masks the password before quoting the text. Credentials are decoded last and kept
 * apart from the rebuilt URL. The target check knows literal addresses and localhost names alone,
 * and looks no name up.
 */
#include "relay/page_proxy.hpp"

#include "base/form_escape.hpp"
#include "base/text.hpp"
#include "engine/own_endpoint.hpp"

#include <charconv>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace engine {

namespace {

bool isSchemeText(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return !text.empty();
}

/// `text` as an error may quote it: a URL whose user information ends at its last '@' has its
/// password replaced by "***"; any other text holding an '@' has everything between its scheme
/// and its last '@' replaced (a password written unescaped may hold '/', '?', '#' or '@').
std::string maskPassword(std::string_view text, const URLParts& parts, bool readable) {
  auto at = text.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  // The user information must end exactly at the last '@'. When it ends earlier, part of the
  // password may lie beyond it, so the coarser mask below is used.
  if (readable && parts.HasUserInfo && text.find(parts.UserInfo + "@") != std::string_view::npos &&
      text.find(parts.UserInfo + "@") + parts.UserInfo.size() == at) {
    return redactPassword(text, "***");
  }
  auto sep = text.find("://");
  std::size_t keep = sep < at && isSchemeText(text.substr(0, sep)) ? sep + 3 : 0;
  return std::string(text.substr(0, keep)) + "***" + std::string(text.substr(at));
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") {
    return "80";
  }
  return scheme == "https" ? "443" : "1080";
}

// An empty host passes here, so the caller must refuse it first. A colon is accepted only inside
// brackets, where inet_pton has to read the content as IPv6.
bool validHost(std::string_view host) {
  if (host.starts_with("[")) {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return host.ends_with("]") && ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

/// A percent-decoded user name or password without NUL bytes (libcurl takes C strings).
std::optional<std::string> decodeCredential(std::string_view text) {
  auto decoded = percentUnescape(text);
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return decoded;
}

// Gives 0 for a port that is not wholly digits or exceeds 65535: in "8080x" from_chars stops at
// the 'x', short of the end.
std::uint16_t portNumber(const ParsedURL& target) {
  std::string_view text = target.Port;
  if (text.empty()) {
    text = target.Scheme == "https" ? "443" : "80";
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) {
    return 0;
  }
  return static_cast<std::uint16_t>(value);
}

// Text that is neither an IPv4 nor an IPv6 literal gives false, so an ordinary host name ends here
// without a lookup.
bool isOwnAddress(const char* address, std::uint16_t port) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return isOwnEndpoint(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return isOwnEndpoint(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

}  // namespace

PageProxyReading readPageProxy(std::string_view text) {
  PageProxyReading out;
  if (text.empty()) {
    return out;
  }
  URLParts parts;
  const std::string readError = splitURL(text, parts);
  // Reasons that quote a piece of the text are given only when it holds no '@': a password
  // written unescaped can end up anywhere in what the reader sees.
  const bool mayQuote = text.find('@') == std::string_view::npos;
  auto fail = [&](std::string_view reason) {
    out.Error = "invalid proxy URL " + quotedText(maskPassword(text, parts, readError.empty()));
    out.Error += ": ";
    out.Error += reason;
    return out;
  };
  constexpr std::string_view noScheme =
      "expected http://, https://, socks5:// or socks5h:// before the proxy's host";
  // Tested before the splitter's own error, so that "proxy.test:1080" gets the hint about schemes
  // and not a parser's message.
  if (text.find("://") == std::string_view::npos) {
    return fail(noScheme);
  }
  if (!readError.empty()) {
    return fail(mayQuote ? readError : "the URL cannot be read");
  }
  if (parts.Scheme.empty() || !parts.HasAuthority) {
    return fail(noScheme);
  }
  if (parts.Scheme != "http" && parts.Scheme != "https" && parts.Scheme != "socks5" &&
      parts.Scheme != "socks5h") {
    return fail("unsupported proxy scheme " + quotedText(parts.Scheme) +
                " (use http, https, socks5 or socks5h)");
  }
  if (parts.Host.empty()) {
    return fail("no host");
  }
  if (!validHost(parts.Host)) {
    return fail("invalid host " + quotedText(parts.Host));
  }
  // The default stands in only for a missing port. One that is present but empty has no digit for
  // from_chars and is refused below.
  std::string port = parts.HasPort ? parts.Port : defaultPort(parts.Scheme);
  unsigned portValue = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portValue);
  if (ec != std::errc() || end != port.data() + port.size() || portValue == 0 ||
      portValue > 65535) {
    return fail(mayQuote ? "invalid port " + quotedText(port) : "invalid port");
  }
  if ((!parts.Path.empty() && parts.Path != "/") || parts.HasQuery || parts.HasFragment) {
    return fail("a proxy URL has no path, query or fragment");
  }
  if (parts.HasUserInfo) {
    std::string_view info = parts.UserInfo;
    // The first colon divides the two, and before decoding: "a%3Ab:c:d" gives user "a:b" and
    // password "c:d". Decoding first would split at the escaped colon.
    auto colon = info.find(':');
    auto user = decodeCredential(info.substr(0, colon));
    auto password = decodeCredential(colon == std::string_view::npos ? std::string_view{}
                                                                     : info.substr(colon + 1));
    if (!user || !password) {
      return fail("invalid escape in the user name or password");
    }
    out.Proxy.Username = std::move(*user);
    out.Proxy.Password = std::move(*password);
  }
  out.Proxy.URL = parts.Scheme + "://" + parts.Host + ":" + port;
  return out;
}

bool proxiedTargetIsEngine(const ParsedURL& target) {
  std::uint16_t port = portNumber(target);
  std::string host = toLowerAscii(target.Host);
  if (host == "localhost" || host.ends_with(".localhost")) {
    // The proxy may resolve such a name to either address family, so both loopback addresses are
    // tried.
    return isOwnAddress("127.0.0.1", port) || isOwnAddress("::1", port);
  }
  return isOwnAddress(host.c_str(), port);
}

}  // namespace engine
