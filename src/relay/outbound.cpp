#include "relay/outbound.hpp"

#include "base/base64.hpp"
#include "relay/headers.hpp"
#include "relay/query.hpp"

#include <utility>

namespace engine {

namespace {

/// The URL sent: the API key goes into the query when the page asks for that.
std::string urlWithCredentials(const ProxyRequest& request) {
  if (request.Auth && request.Auth->Type == "apikey" && request.Auth->ApiKey.AddTo == "query") {
    return setQueryParameter(request.URL, request.Auth->ApiKey.Key, request.Auth->ApiKey.Value);
  }
  return request.URL;
}

/// The body sent for the page's "body": none for GET, HEAD and OPTIONS (any letter case, as the
/// page wrote the method) or an absent body; a JSON text as its bytes; any other value re-written
/// as compact JSON (the decoder kept either as the text to send, which is taken over here).
std::optional<std::string> chooseBody(ProxyRequest& request) {
  if (!request.Body || request.Body->isNull() || isBodyless(request.Method)) {
    return std::nullopt;
  }
  return std::move(request.Body->Text);
}

void addCredentials(HeaderList& headers, const AuthConfig& auth) {
  if (auth.Type == "basic" && !auth.Basic.Username.empty()) {
    setHeader(headers, "Authorization",
              "Basic " + base64Encode(auth.Basic.Username + ":" + auth.Basic.Password));
  } else if (auth.Type == "bearer" && !auth.Bearer.Token.empty()) {
    setHeader(headers, "Authorization", "Bearer " + auth.Bearer.Token);
  } else if (auth.Type == "apikey" && auth.ApiKey.AddTo == "header" && !auth.ApiKey.Key.empty()) {
    setHeader(headers, canonicalHeaderName(auth.ApiKey.Key), auth.ApiKey.Value);
  }
}

HeaderList canonicalHeaders(const ProxyRequest& request) {
  HeaderList headers;
  if (request.Headers) {
    for (const auto& [name, value] : *request.Headers) {
      setHeader(headers, canonicalHeaderName(name), value);
    }
  }
  return headers;
}

ExchangeOptions proxyOptions(const std::optional<RequestSettings>& settings,
                             std::chrono::nanoseconds defaultTimeout) {
  ExchangeOptions options;
  options.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(defaultTimeout);
  if (settings && settings->TimeoutMs > 0) {
    options.Timeout = std::chrono::milliseconds(settings->TimeoutMs);
  }
  options.Policy = (!settings || settings->FollowRedirects) ? RedirectPolicy::FollowAndRecord
                                                            : RedirectPolicy::StopAtFirst;
  options.ReceiveBufferBytes = wholeBodyReceiveBufferBytes;
  return options;
}

/// /stream's options from /proxy's: the time-out ends with the answer's head, and the body is read
/// in the transport's small pieces, each passed on at once.
void streamOptions(ExchangeOptions& options) {
  options.TimeoutEndsAtHead = true;
  options.ReceiveBufferBytes = 0;
}

}  // namespace

BuiltOutbound buildOutbound(ProxyRequest request, RelayKind kind,
                            std::chrono::nanoseconds defaultTimeout) {
  BuiltOutbound out;
  if (request.URL.empty()) {
    out.Fault = BuildFault::NoURL;
    return out;
  }
  OutboundPlan& plan = out.Plan;
  OutboundRequest& sent = plan.Request;
  const bool proxy = kind != RelayKind::SSE;  // /stream sends what /proxy sends
  sent.Method = request.Method.empty() ? std::string("GET") : request.Method;
  if (!isValidMethod(sent.Method)) {
    out.Fault = BuildFault::BadMethod;
    out.Reason = "net/http: invalid method \"" + sent.Method + "\"";
    return out;
  }
  sent.URL = proxy ? urlWithCredentials(request) : request.URL;
  sent.Target = parseTargetURL(sent.URL);
  if (!sent.Target.ParseError.empty()) {
    out.Fault = BuildFault::BadURL;
    out.Reason = std::move(sent.Target.ParseError);
    return out;
  }
  sent.Headers = canonicalHeaders(request);
  if (proxy) {
    sent.Body = chooseBody(request);
    stripHopByHopHeaders(sent.Headers);
    if (request.Auth) {
      addCredentials(sent.Headers, *request.Auth);
    }
    plan.Options = proxyOptions(request.Settings, defaultTimeout);
    if (kind == RelayKind::Stream) {
      streamOptions(plan.Options);
    }
  } else if (headerValue(sent.Headers, "Accept").empty()) {
    setHeader(sent.Headers, "Accept", "text/event-stream");
  }
  plan.SkipVerify = request.Settings && !request.Settings->VerifySSL;
  plan.PageURL = std::move(request.URL);
  return out;
}

}  // namespace engine
