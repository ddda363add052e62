#pragma once
// The rules of the engine's own redirect handling, as pure functions: `nextHop`, which decides for
// one answer whether the exchange ends, follows a redirect (and with which method, body and
// headers) or fails, and the headers and "Referer" of a follow-up request. Reading a target URL
// and resolving a "Location" against it is http/target_url.*; the hop loop that applies these
// decisions lives in relay_client.*; no I/O here.
#include "http/message.hpp"
#include "http/target_url.hpp"
#include "relay/envelope.hpp"

#include <optional>
#include <string>
#include <string_view>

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

/// True when `method` is a non-empty HTTP token (no blanks, separators or control bytes): the
/// token check of base/token.hpp under the name the request checks use.
bool isValidMethod(std::string_view method);

/// True when `host` equals `parent` or is a name below it (a.b.example.com below example.com).
/// Names are compared without regard to letter case; IPv6 addresses only match exactly.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

/// The "Referer" to send on a redirect from `previousURL` to `nextURL`: the previous URL without
/// user name, password and fragment; nothing (empty) from https to http.
std::string refererFor(std::string_view previousURL, std::string_view nextURL);

/// Where an exchange stands when an answer head arrives.
struct RedirectState {
  std::string FirstHost;        ///< host name of the first request (lower case)
  std::string CurrentURL;       ///< URL of the request that got this answer
  std::string Method;           ///< method of the request that got this answer
  bool BodyDropped = false;     ///< an earlier 301/302/303 has dropped body and content headers
  bool StripSensitive = false;  ///< an earlier hop left the first host: credentials are gone
  int RequestsSent = 1;         ///< requests sent so far, this one included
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
  bool SendBody = false;                   ///< the body is sent again from its start
  std::optional<RedirectHop> RecordedHop;  ///< under FollowAndRecord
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
