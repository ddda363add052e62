#pragma once
// ProxyRequest, the description of one outbound request that the page posts to /proxy (and to
// /sse), and decodeProxyRequest, which reads it from an inbound body under the engine's JSON input
// rules (see json/decode.hpp). Pure: no I/O.
//
// The body is read straight into the record: no tree of the document is built, members that
// match no field are skipped, and the free-form "body" is kept as the text that is sent. Its
// working memory beyond the record is a small stack per open array or object, and per open
// object of the "body" one offset per member (to sort them).
#include "json/decode.hpp"
#include "json/free_form.hpp"
#include "tls/material.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// One "multipart" item: a field of a multipart/form-data body. It carries either "value" (text
/// sent as its UTF-8 bytes) or "data" (base64 of the bytes sent), never both; relay/request_body
/// checks and decodes it.
struct MultipartField {
  std::string Name;                  ///< "name"; required
  std::optional<std::string> Value;  ///< "value"; absent for absent and null
  std::optional<std::string> Data;   ///< "data": base64; absent for absent and null
  std::string Filename;              ///< "filename"; empty for none
  std::string ContentType;           ///< "contentType"; empty for the default

  friend bool operator==(const MultipartField&, const MultipartField&) = default;
};

/// What the page sends: one outbound request.
struct ProxyRequest {
  std::string Method;                                         ///< "method"; empty means GET
  std::string URL;                                            ///< "url"
  std::optional<std::map<std::string, std::string>> Headers;  ///< "headers"
  /// "body": any JSON value, kept as the text sent (a string's bytes, else compact JSON); absent
  /// for absent and null
  std::optional<json::FreeFormValue> Body;
  std::optional<AuthConfig> Auth;           ///< "auth"; absent for absent and null
  std::optional<RequestSettings> Settings;  ///< "settings"; absent for absent and null
  /// "bodyEncoding": how a text "body" becomes bytes: "" or "utf8" (its UTF-8 bytes) or "base64"
  std::string BodyEncoding;
  /// "multipart": a multipart/form-data body instead of "body"; absent for absent and null
  std::optional<std::vector<MultipartField>> Multipart;
  /// "proxy": the proxy URL for this request alone, "" for none at all; absent for absent and
  /// null (the environment's proxy settings apply). Read by relay/page_proxy.hpp.
  std::optional<std::string> Proxy;
  /// "include": names of extra facts for the answer, read by relay/include_list.hpp; absent for
  /// absent and null
  std::optional<json::FreeFormValue> Include;
  /// "tls": the page's own authorities, client certificate and server name for this request;
  /// absent for absent and null. Read by readTlsMaterial (tls/material.hpp).
  std::optional<TlsMaterial> Tls;
};

// The JSON members of each record. Both decoders use them: the direct one, and the tree one
// that the fuzz target compares it with.

template <>
struct json::Schema<BearerAuth> {
  static constexpr std::string_view Name = "BearerAuth";
  static constexpr std::array Fields{
      json::field<&BearerAuth::Token>("token"),
  };
};

template <>
struct json::Schema<BasicAuth> {
  static constexpr std::string_view Name = "BasicAuth";
  static constexpr std::array Fields{
      json::field<&BasicAuth::Username>("username"),
      json::field<&BasicAuth::Password>("password"),
  };
};

template <>
struct json::Schema<ApiKeyAuth> {
  static constexpr std::string_view Name = "ApiKeyAuth";
  static constexpr std::array Fields{
      json::field<&ApiKeyAuth::Key>("key"),
      json::field<&ApiKeyAuth::Value>("value"),
      json::field<&ApiKeyAuth::AddTo>("addTo"),
  };
};

template <>
struct json::Schema<AuthConfig> {
  static constexpr std::string_view Name = "AuthConfig";
  static constexpr std::array Fields{
      json::field<&AuthConfig::Type>("type"),
      json::field<&AuthConfig::Bearer>("bearer"),
      json::field<&AuthConfig::Basic>("basic"),
      json::field<&AuthConfig::ApiKey>("apiKey"),
  };
};

template <>
struct json::Schema<RequestSettings> {
  static constexpr std::string_view Name = "RequestSettings";
  static constexpr std::array Fields{
      json::field<&RequestSettings::FollowRedirects>("followRedirects"),
      json::field<&RequestSettings::VerifySSL>("verifySsl"),
      json::field<&RequestSettings::TimeoutMs>("timeoutMs"),
      json::field<&RequestSettings::EncodeURL>("encodeUrl"),
  };
};

template <>
struct json::Schema<MultipartField> {
  static constexpr std::string_view Name = "MultipartField";
  static constexpr std::array Fields{
      json::field<&MultipartField::Name>("name"),
      json::field<&MultipartField::Value>("value"),
      json::field<&MultipartField::Data>("data"),
      json::field<&MultipartField::Filename>("filename"),
      json::field<&MultipartField::ContentType>("contentType"),
  };
};

template <>
struct json::Schema<ProxyRequest> {
  static constexpr std::string_view Name = "ProxyRequest";
  static constexpr std::array Fields{
      json::field<&ProxyRequest::Method>("method"),
      json::field<&ProxyRequest::URL>("url"),
      json::field<&ProxyRequest::Headers>("headers"),
      json::field<&ProxyRequest::Body>("body"),
      json::field<&ProxyRequest::Auth>("auth"),
      json::field<&ProxyRequest::Settings>("settings"),
      json::field<&ProxyRequest::BodyEncoding>("bodyEncoding"),
      json::field<&ProxyRequest::Multipart>("multipart"),
      json::field<&ProxyRequest::Proxy>("proxy"),
      json::field<&ProxyRequest::Include>("include"),
      json::field<&ProxyRequest::Tls>("tls"),
  };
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
