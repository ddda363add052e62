#pragma once
// What an outbound exchange gives back, as plain records: the final answer's head with the
// redirects followed and the connection timing on the way (`ExchangeHead`), or the client error
// (`ClientError`: what was being done, to which URL, and why) and its one text form,
// `<Op> "<url>": <reason>`, in the words mainstream HTTP clients use. Pure.
#include "http/message.hpp"
#include "relay/connection_facts.hpp"
#include "relay/envelope.hpp"
#include "relay/timing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// Why an exchange gave no answer.
struct ClientError {
  std::string Op;      ///< errorOp of the first request's method: "Get", "Post", ...
  std::string URL;     ///< quoted: as the page gave it for the first request, else as resolved
  std::string Reason;  ///< e.g. "timeout awaiting response headers"
};

/// The final answer's head, or why there is none, with what the exchange saw on its way there.
struct ExchangeHead {
  std::optional<ClientError> Error;  ///< set when the exchange failed
  int Status = 0;
  HeaderList Headers;             ///< canonical names, in the order received
  std::string URL;                ///< the URL that gave the final answer
  std::vector<RedirectHop> Hops;  ///< the redirects followed, under FollowAndRecord only
  TimingStamps Stamps;  ///< connection-phase stamps, as the transport reported them for each hop
  /// Each hop and the final connection, when ExchangeOptions::ConnectionFacts asked for them
  std::optional<ConnectionTrace> Connection;
};

/// The Op word that leads a client error text: "Get" for GET or the empty method, otherwise the
/// method with every letter after the first in small letters ("Post", "Delete").
std::string errorOp(std::string_view method);

/// The error of a request sent with `method` to `url`.
ClientError clientError(std::string_view method, std::string url, std::string reason);

/// `error` with every occurrence of the URL `sent` in its URL and reason replaced by `shown`: how
/// a log line shows the page's URL instead of the URL sent with an API key added to its query
/// (also where a redirect's URL starts with the URL sent).
ClientError quotingURLAs(ClientError error, std::string_view sent, std::string_view shown);

/// `<Op> "<url>": <reason>`, the form of every client error text, with any password in the URL
/// shown as "***".
std::string clientErrorText(const ClientError& error);

}  // namespace engine
