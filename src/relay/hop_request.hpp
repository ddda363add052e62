#pragma once
// One outbound request as the transport sends it (`HopRequest`: one hop of an exchange), and the
// pure rules that turn its headers into what libcurl is given. No I/O, no curl here.
#include "http/message.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// One part of a multipart/form-data body, as sent.
struct FormPart {
  std::string Name;
  std::string Filename;     ///< empty: the part names no file
  std::string ContentType;  ///< empty: the part has no Content-Type line
  std::string Data;         ///< the part's bytes

  friend bool operator==(const FormPart&, const FormPart&) = default;
};

/// The parts of a multipart/form-data body, shared by the hops that send it.
using FormParts = std::shared_ptr<const std::vector<FormPart>>;

/// One request sent by the transport.
struct HopRequest {
  std::string Method;  ///< sent exactly as written
  std::string URL;     ///< absolute http(s) URL in strict form (see parseTargetURL)
  bool HostIsIP = false;
  HeaderList Headers;                       ///< names in canonical form
  std::shared_ptr<const std::string> Body;  ///< null: the request has no body
  FormParts Form;                           ///< non-null: a multipart/form-data body (Body null)
  std::string Proxy;                        ///< proxy URL, empty for a direct connection
  /// The proxy is the page's own (not the environment's): NO_PROXY does not apply to it, and a
  /// failure to reach it is told as such.
  bool PageProxy = false;
  std::string ProxyUsername;  ///< the page's proxy credentials, decoded; empty for none
  std::string ProxyPassword;
  /// Under a page's TLS server name (relay/server_name.hpp): where the connection goes instead
  /// of the URL's host (a CURLOPT_CONNECT_TO rule), and the Host header sent; empty otherwise.
  std::string ConnectTo;
  std::string HostHeader;
};

/// The default "User-Agent" sent when a request names none.
inline constexpr std::string_view defaultUserAgent = "torvex-engine/2.0.0";

/// True when the client asks for gzip and inflates it: the method is not HEAD, the request has no
/// "Accept-Encoding" header at all (an empty one is the page's choice and is sent as it is) and
/// no "Range" header with a value.
bool requestsGzip(std::string_view method, const HeaderList& headers);

/// The header lines handed to libcurl, or the reason why the request cannot be sent.
struct CurlHeaderLines {
  std::vector<std::string> Lines;
  std::string Error;  ///< e.g. `net/http: invalid header field value for "X-A"`
};

/// Builds libcurl's header lines for `request`:
///  - "Host", "Content-Length", "Transfer-Encoding" and "Trailer" of the request are never sent as
///    given: the host comes from the URL (or is the request's HostHeader when it has one) and the
///    length from the body;
///  - "User-Agent": the request's value, none when it is empty, `defaultUserAgent` when absent;
///  - headers that libcurl would add on its own ("Accept: */*", "Expect: 100-continue", and with a
///    body "Content-Type: application/x-www-form-urlencoded") are suppressed unless the request
///    names them;
///  - an "Accept-Encoding" without value is dropped when `gzip` is set (libcurl adds its own; with
///    requestsGzip deciding `gzip`, that never happens);
///  - a header with an empty value is sent with an empty value;
///  - a name that is not an HTTP token or a value holding control bytes other than tab fails.
CurlHeaderLines curlHeaderLines(const HopRequest& request, bool gzip);

}  // namespace engine
