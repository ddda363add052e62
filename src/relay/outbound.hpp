#pragma once
// The outbound request of a relay and how it is exchanged, built from the page's ProxyRequest by
// one pure function for both relays (`buildOutbound`). The two relays differ only in what of the
// page's request they use:
//
//                          /proxy                                 /sse
//   URL                    API key added to the query if asked    as given
//   body                   sent unless the method is bodyless     never
//                          (text, base64 or multipart form)
//   headers                hop-by-hop removed, credentials added  as given, "Accept" defaulted
//   time-out               settings or the engine's default       none
//   redirects              recorded; not followed if asked        followed, not recorded
//
// /stream builds what /proxy builds, except that its time-out ends with the final answer's head
// (the body then streams as long as it lasts) and its body is read piece by piece.
//
// All default an empty method to "GET", read the URL once (the exchange works from that reading)
// and pick the certificate-ignoring transport when the settings turn verification off. A page's
// "proxy" is read for every relay kind and applies to every hop (relay/page_proxy.hpp), and so is
// its "tls" (tls/material.hpp): the transport then runs the exchange on the pool of that identity.
#include "http/message.hpp"
#include "relay/hop_request.hpp"
#include "relay/page_proxy.hpp"
#include "relay/proxy_request.hpp"
#include "relay/redirects.hpp"
#include "tls/material.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace engine {

/// The request as the relay built it.
struct OutboundRequest {
  std::string Method;  ///< sent exactly as written; never empty
  std::string URL;     ///< the text sent (API key included); quoted as is in error texts
  /// URL as read once: ParseError is empty; a SendError (no scheme, for instance) fails the
  /// exchange before anything is sent.
  ParsedURL Target;
  HeaderList Headers;  ///< canonical names
  std::optional<std::string> Body;
  /// A multipart/form-data body (Body is then absent): its parts, shared by every hop that
  /// sends it; libcurl writes the boundary and the Content-Type.
  FormParts Form;
  /// The page's proxy (its URL empty for a direct connection); absent: the transport's proxy
  /// settings from the environment decide.
  std::optional<PageProxy> Proxy;
};

/// How one exchange behaves.
struct ExchangeOptions {
  RedirectPolicy Policy = RedirectPolicy::Follow;
  /// Whole-exchange time-out from start() to the end of the body; none when absent.
  std::optional<std::chrono::milliseconds> Timeout;
  /// The time-out ends with the final answer's head instead: the body is not bounded by it.
  bool TimeoutEndsAtHead = false;
  /// Largest body piece read from the target at once; 0 for the transport's default (see
  /// TransferOptions::ReceiveBufferBytes).
  long ReceiveBufferBytes = 0;
  /// Gather the connection facts of each hop (the page's "include" names "connection").
  bool ConnectionFacts = false;
};

/// Receive buffer of the HTTP relay's transfers. It reads whole answers, so the target is read in
/// large pieces and the body reaches the relay gathered into 64 KiB pieces (160 hand-overs
/// between the pool and the relay per 10 MiB instead of 640); the buffer lives only as long as
/// the transfer.
inline constexpr long wholeBodyReceiveBufferBytes = 256L * 1024;

/// Which relay the request is built for.
enum class RelayKind { Proxy, SSE, Stream };

/// What a relay sends, and how.
struct OutboundPlan {
  OutboundRequest Request;
  ExchangeOptions Options;
  bool SkipVerify = false;  ///< exchange on the transport that accepts any certificate
  /// The page's "tls" as read: its authorities, client certificate and server name. Absent when
  /// the request names none, or material that changes nothing (an empty "tls" object).
  std::optional<TlsIdentity> Identity;
  std::string PageURL;  ///< the URL as the page gave it (no API key added): the one logged
};

/// Why the page's request cannot be sent.
enum class BuildFault {
  None,
  NoURL,       ///< "url" is empty
  BadMethod,   ///< the method is not an HTTP token
  BadURL,      ///< the URL cannot be read at all
  BadBody,     ///< "body", "bodyEncoding" or "multipart" cannot be sent
  BadProxy,    ///< the page's "proxy" cannot be used
  BadInclude,  ///< the page's "include" cannot be read
  BadTls,      ///< the page's "tls" cannot be used
};

/// The plan, or why there is none.
struct BuiltOutbound {
  BuildFault Fault = BuildFault::None;
  /// BadMethod: `net/http: invalid method "GE T"`; BadURL: the URL's ParseError; BadBody: the
  /// reason (see takePageBody), e.g. `multipart[0]: a part needs a "name"`; BadProxy:
  /// readPageProxy's error (the password masked); BadInclude: readIncludeList's error; BadTls:
  /// readTlsMaterial's error (never any of the material's text).
  std::string Reason;
  OutboundPlan Plan;  ///< valid when Fault is None
};

/// Builds what `kind` sends for the page's `request` (see the table above). Checked in this
/// order: the URL is present, the method is a token, the URL (with the API key) reads, the
/// proxy (when given) reads, then for /proxy the body members (relay/request_body.hpp), then for
/// /proxy and /stream the "include" list (relay/include_list.hpp), then the "tls" material (the
/// costliest check: a key may need decrypting). Header
/// names become canonical, a later member replacing an earlier one of the same name. A base64
/// body goes with Content-Type application/octet-stream unless the page names one. A multipart
/// body goes with libcurl's Content-Type (the page's is dropped); without a method it is a POST,
/// and a bodyless method (GET, HEAD, OPTIONS) with it is a BadBody. Time-out of
/// /proxy: "timeoutMs" when the settings give one above 0, else `defaultTimeout`; redirects are
/// followed unless the settings are present with "followRedirects" false. Pure (no I/O), but
/// reading "tls" may take milliseconds of key derivation (see needsKeyWork).
BuiltOutbound buildOutbound(ProxyRequest request, RelayKind kind,
                            std::chrono::nanoseconds defaultTimeout);

/// True when building `request` reads a client key or a PKCS#12 bundle: reading the key and
/// checking it against its certificate took 1.4 ms for a PEM RSA-2048 key, 2 ms for the same key
/// encrypted and 3 ms for a PKCS#12 bundle (key derivation of thousands of rounds), too long for
/// the event loop.
bool needsKeyWork(const ProxyRequest& request);

}  // namespace engine
