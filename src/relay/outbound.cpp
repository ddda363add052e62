#include "relay/outbound.hpp"

#include "base/base64.hpp"
#include "relay/headers.hpp"
#include "relay/include_list.hpp"
#include "relay/query.hpp"
#include "relay/request_body.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace engine {

namespace {

/// The URL sent: the API key goes into the query when the page asks for that.
std::string urlWithCredentials(const ProxyRequest& request) {
  if (request.Auth && request.Auth->Type == "apikey" && request.Auth->ApiKey.AddTo == "query") {
    return setQueryParameter(request.URL, request.Auth->ApiKey.Key, request.Auth->ApiKey.Value);
  }
  return request.URL;
}

/// Puts the page's body into `sent`: none for GET, HEAD and OPTIONS (any letter case, as the page
/// wrote the method) or an absent body; a JSON text as its bytes (base64 decoded); any other
/// value re-written as compact JSON (the decoder kept either as the text to send, which is taken
/// over here); a multipart form as its parts. Returns why it cannot be sent ("" when it can).
std::string takeBody(ProxyRequest& request, OutboundRequest& sent) {
  PageBody body = takePageBody(request);
  if (!body.Error.empty()) {
    return std::move(body.Error);
  }
  if (body.Form) {
    if (isBodyless(request.Method)) {
      return "multipart: a " + request.Method +
             " request sends no body (use POST, PUT or PATCH, or no method for POST)";
    }
    removeHeader(sent.Headers, "Content-Type");
    sent.Form = std::make_shared<const std::vector<FormPart>>(std::move(*body.Form));
  } else if (body.Bytes && !isBodyless(request.Method)) {
    sent.Body = std::move(body.Bytes);
    if (body.Binary && !hasHeader(sent.Headers, "Content-Type")) {
      setHeader(sent.Headers, "Content-Type", binaryContentType);
    }
  }
  return {};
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
  // A form without a method is posted; any other request without one is a GET.
  const char* defaultMethod = proxy && request.Multipart ? "POST" : "GET";
  sent.Method = request.Method.empty() ? std::string(defaultMethod) : request.Method;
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
  if (request.Proxy) {
    PageProxyReading chosen = readPageProxy(*request.Proxy);
    if (!chosen.Error.empty()) {
      out.Fault = BuildFault::BadProxy;
      out.Reason = std::move(chosen.Error);
      return out;
    }
    sent.Proxy = std::move(chosen.Proxy);
  }
  sent.Headers = canonicalHeaders(request);
  if (proxy) {
    if (std::string bodyFault = takeBody(request, sent); !bodyFault.empty()) {
      out.Fault = BuildFault::BadBody;
      out.Reason = std::move(bodyFault);
      return out;
    }
    stripHopByHopHeaders(sent.Headers);
    if (request.Auth) {
      addCredentials(sent.Headers, *request.Auth);
    }
    IncludeList include = readIncludeList(request.Include);
    if (!include.Error.empty()) {
      out.Fault = BuildFault::BadInclude;
      out.Reason = std::move(include.Error);
      return out;
    }
    plan.Options = proxyOptions(request.Settings, defaultTimeout);
    plan.Options.ConnectionFacts = include.Connection;
    if (kind == RelayKind::Stream) {
      streamOptions(plan.Options);
    }
  } else if (headerValue(sent.Headers, "Accept").empty()) {
    setHeader(sent.Headers, "Accept", "text/event-stream");
  }
  if (request.Tls) {
    TlsReading tls = readTlsMaterial(*request.Tls);
    if (!tls.Error.empty()) {
      out.Fault = BuildFault::BadTls;
      out.Reason = std::move(tls.Error);
      return out;
    }
    if (!tls.Identity.PoolKey.empty()) {
      plan.Identity = std::move(tls.Identity);
    }
  }
  plan.SkipVerify = request.Settings && !request.Settings->VerifySSL;
  plan.PageURL = std::move(request.URL);
  return out;
}

bool needsKeyWork(const ProxyRequest& request) {
  return request.Tls && (!request.Tls->Key.empty() || !request.Tls->Pkcs12.empty());
}

}  // namespace engine
