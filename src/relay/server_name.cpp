#include "relay/server_name.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace engine {

namespace {

/// A host as it appears in an authority: an IPv6 address in brackets.
std::string authorityHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

}  // namespace

std::optional<NamedHop> namedHop(const ParsedURL& hop, std::string_view firstHost,
                                 std::string_view serverName) {
  if (serverName.empty() || hop.Scheme != "https" || hop.Host != firstHost) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(hop.URL);
  if (!parsed) {
    return std::nullopt;
  }
  boost::urls::url url = *parsed;
  url.set_host_address(serverName);
  NamedHop named;
  named.URL = std::string(url.buffer());
  // An empty port matches any: the rule keeps the URL's port.
  named.ConnectTo = authorityHost(serverName) + "::" + authorityHost(hop.Host) + ":";
  named.HostHeader = authorityHost(hop.Host);
  if (!hop.Port.empty() && hop.Port != "443") {
    named.HostHeader += ":" + hop.Port;
  }
  return named;
}

}  // namespace engine
