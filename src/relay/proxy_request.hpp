#pragma once
// ProxyRequest, the description of one outbound request that the page posts to /proxy (and to
// /sse), and decodeProxyRequest, which reads it from an inbound body under the engine's JSON input
// rules (see json/decode.hpp). Pure: no I/O.
#include "json/decode.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

struct BearerAuth {
  std::string Token;  ///< "token"
};

struct BasicAuth {
  std::string Username;  ///< "username"
  std::string Password;  ///< "password"
};

struct ApiKeyAuth {
  std::string Key;    ///< "key"
  std::string Value;  ///< "value"
  std::string AddTo;  ///< "addTo": "header" or "query", compared exactly
};

/// "auth": which credentials to add. The inner records are plain members: an absent one reads as
/// one whose texts are all empty.
struct AuthConfig {
  std::string Type;   ///< "type": "basic", "bearer" or "apikey", compared exactly
  BearerAuth Bearer;  ///< "bearer"
  BasicAuth Basic;    ///< "basic"
  ApiKeyAuth ApiKey;  ///< "apiKey"
};

/// "settings": per-request client settings. A boolean missing from a present block is false.
struct RequestSettings {
  bool FollowRedirects = false;  ///< "followRedirects"
  bool VerifySSL = false;        ///< "verifySsl"
  std::int64_t TimeoutMs = 0;    ///< "timeoutMs"; 0 or less keeps the engine's default
  bool EncodeURL = false;        ///< "encodeUrl"; accepted, no effect
};

/// What the page sends: one outbound request.
struct ProxyRequest {
  std::string Method;                                         ///< "method"; empty means GET
  std::string URL;                                            ///< "url"
  std::optional<std::map<std::string, std::string>> Headers;  ///< "headers"
  std::optional<json::Value> Body;          ///< "body": any JSON value; absent for absent and null
  std::optional<AuthConfig> Auth;           ///< "auth"; absent for absent and null
  std::optional<RequestSettings> Settings;  ///< "settings"; absent for absent and null
};

/// Text of the fault when the body does not fit the size limit.
inline constexpr std::string_view bodyTooLargeText = "http: request body too large";

/// Decodes the first JSON value of `body` into a fresh ProxyRequest. `truncatedAtLimit` says that
/// the inbound body was longer than the limit and `body` holds only its first `limit` bytes: when
/// the first value does not certainly end within them, the fault is exactly
/// "http: request body too large" (a syntax error before the cut is reported as such). Other
/// faults: "EOF" for an empty body, "unexpected EOF", "invalid character ...", and
/// "json: cannot unmarshal ..." for a value of the wrong kind. A top-level null gives an empty
/// ProxyRequest.
json::DecodeResult<ProxyRequest> decodeProxyRequest(std::string_view body, bool truncatedAtLimit);

}  // namespace engine
