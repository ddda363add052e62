#pragma once
// How a hop honours a page's "serverName" (tls/material.hpp): the name sent in SNI and verified
// against the server's certificate instead of the URL's host, while the connection still goes to
// the URL's host. libcurl has no option for that alone, so the URL handed to it names the server
// name (libcurl sends and verifies the name of its URL), a connect-to rule sends the connection to
// the URL's own host and port, and the Host header keeps the URL's authority. Pure.
#include "http/target_url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// What libcurl is given for a hop under a server name.
struct NamedHop {
  std::string URL;         ///< the hop's URL with the server name as its host
  std::string ConnectTo;   ///< CURLOPT_CONNECT_TO rule "<server name>::<URL's host>:"
  std::string HostHeader;  ///< the URL's authority: host, and port unless it is 443
};

/// The hop's form under `serverName`, or nothing when the name does not apply: an empty name, a
/// URL that is not https (no TLS, nothing to verify), or a hop to another host than `firstHost`
/// (the host of the URL the page gave). A redirect to another host verifies that host's own name:
/// the server name belongs to the page's URL. `hop` is read without error (parseTargetURL).
std::optional<NamedHop> namedHop(const ParsedURL& hop, std::string_view firstHost,
                                 std::string_view serverName);

}  // namespace engine
