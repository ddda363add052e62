#pragma once
// The rules of the engine's own redirect handling and of target URLs, as pure functions:
// checking and normalising the URL a page names (before anything is sent), resolving a
// "Location" against the URL it answered, and `nextHop`, which decides for one answer whether the
// exchange ends, follows a redirect (and with which method, body and headers) or fails. The hop
// loop that applies these decisions lives in relay_client.*; no I/O here.
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "relay/envelope.hpp"

namespace engine {

/// What the client does with redirect answers.
enum class RedirectPolicy {
  FollowAndRecord,  ///< follow, append one RedirectHop per redirect followed
  StopAtFirst,      ///< the first redirect answer is the final answer
  Follow,           ///< follow without recording (the streaming relay)
};

/// Requests one exchange may send: the first one and nine redirects.
inline constexpr int maxRequestsPerExchange = 10;

/// Ending of the client error when the redirect limit refuses a redirect.
inline constexpr std::string_view tooManyRedirectsText = "stopped after 10 redirects";

/// True when `method` is a non-empty HTTP token (no blanks, separators or control bytes).
bool isValidMethod(std::string_view method);

/// Outcome of reading a URL the way the relay's HTTP client reads it.
struct ParsedURL {
  /// Set when the text cannot be read as a URL at all: the request cannot be built. The text is
  /// the reason, e.g. `parse "http://a b/": invalid character " " in host name`.
  std::string ParseError;
  /// Set when the text reads as a URL but no request can be sent to it (no scheme, a scheme other
  /// than http/https, no host): the exchange fails with this reason, e.g.
  /// `unsupported protocol scheme "ftp"`.
  std::string SendError;
  /// The URL in strict RFC 3986 form, as handed to libcurl: lower-case scheme, bytes that a URL
  /// may not hold literally (blanks, non-ASCII, `"<>\^`{|}`) percent-escaped in path, query and
  /// fragment. Valid only when both errors are empty.
  std::string URL;
  /// Scheme ("http" or "https"), host name (lower case, without brackets) and port as written
  /// (empty when the URL names none). Valid only when both errors are empty.
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool HostIsIP = false;
};

/// Reads an absolute target URL. Lenient where mainstream clients are (blanks and non-ASCII bytes
/// in the path are escaped, the query is not validated), strict where they are (control bytes,
/// bad percent escapes outside the query, bad characters in the host, a port that is not a
/// number, a leading ':').
ParsedURL parseTargetURL(std::string_view text);

/// Resolves a "Location" value against the URL that answered with it. The result has the same
/// fields as parseTargetURL; a reference that cannot be read sets ParseError.
ParsedURL resolveLocation(std::string_view base, std::string_view location);

/// The URL with any password replaced by `mask`: "***" when quoted in error texts, "xxxxx" in
/// log lines.
std::string redactPassword(std::string_view url, std::string_view mask = "***");

/// True when `host` equals `parent` or is a name below it (a.b.example.com below example.com).
/// Names are compared without regard to letter case; IPv6 addresses only match exactly.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

/// The "Referer" to send on a redirect from `previousURL` to `nextURL`: the previous URL without
/// user name and password; nothing (empty) from https to http.
std::string refererFor(std::string_view previousURL, std::string_view nextURL);

/// Where an exchange stands when an answer head arrives.
struct RedirectState {
  std::string FirstHost;       ///< host name of the first request (lower case)
  std::string CurrentURL;      ///< URL of the request that got this answer
  std::string Method;          ///< method of the request that got this answer
  bool BodyDropped = false;    ///< an earlier 301/302/303 has dropped body and content headers
  bool StripSensitive = false; ///< an earlier hop left the first host: credentials are gone
  int RequestsSent = 1;        ///< requests sent so far, this one included
};

/// What the exchange does with an answer.
struct HopDecision {
  enum class Action { Final, Follow, Fail };
  Action Verdict = Action::Final;
  /// Fail: the reason and the URL to quote ("stopped after 10 redirects" quotes the refused URL).
  std::string Error;
  std::string ErrorURL;
  /// Follow: the next request and the state the exchange moves to.
  ParsedURL Next;
  RedirectState NextState;
  bool SendBody = false;                  ///< the body is sent again from its start
  std::optional<RedirectHop> RecordedHop; ///< under FollowAndRecord
};

/// Decides what to do with one answer (status and its first "Location" value, absent when the
/// answer has none): 301/302/303 and 307/308 with a Location are followed (301-303 turn every
/// method but HEAD into GET and drop the body for good; 307/308 keep method and body unless an
/// earlier hop dropped it); every other answer is final. A Location that cannot be read fails the
/// exchange under every policy; StopAtFirst then makes the redirect answer final; the tenth
/// request's redirect answer fails with "stopped after 10 redirects".
HopDecision nextHop(const RedirectState& state, int status,
                    const std::optional<std::string>& location, RedirectPolicy policy);

/// Headers of a follow-up request: the first request's headers, minus the content headers
/// ("Content-Type", "Content-Encoding", "Content-Language", "Content-Location") once the body has
/// been dropped and minus the credentials ("Authorization", "Www-Authenticate", "Cookie",
/// "Cookie2", "Proxy-Authorization", "Proxy-Authenticate") once a hop left the first host; plus
/// "Referer" `referer` when the first request has none and `referer` is not empty.
HeaderList redirectHeaders(const HeaderList& firstHeaders, bool bodyDropped, bool stripSensitive,
                           std::string_view referer);

}  // namespace engine
