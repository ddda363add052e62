#include "relay/proxy_request.hpp"

#include <array>

namespace engine {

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
struct json::Schema<ProxyRequest> {
  static constexpr std::string_view Name = "ProxyRequest";
  static constexpr std::array Fields{
      json::field<&ProxyRequest::Method>("method"),
      json::field<&ProxyRequest::URL>("url"),
      json::field<&ProxyRequest::Headers>("headers"),
      json::field<&ProxyRequest::Body>("body"),
      json::field<&ProxyRequest::Auth>("auth"),
      json::field<&ProxyRequest::Settings>("settings"),
  };
};

json::DecodeResult<ProxyRequest> decodeProxyRequest(std::string_view body, bool truncatedAtLimit) {
  json::ParseResult parsed = json::parseFirstValue(body, !truncatedAtLimit);
  if (!parsed.ok()) {
    json::DecodeResult<ProxyRequest> result;
    // Running out of the bytes that the limit let through means the value needed more of them.
    result.Error = truncatedAtLimit && parsed.RanOutOfInput ? std::string(bodyTooLargeText)
                                                            : std::move(parsed.Error);
    return result;
  }
  return json::decodeRoot<ProxyRequest>(parsed.Root);
}

}  // namespace engine
