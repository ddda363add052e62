#include "relay/proxy_request.hpp"

namespace engine {

json::DecodeResult<ProxyRequest> decodeProxyRequest(std::string_view body, bool truncatedAtLimit) {
  json::ReadInfo info;
  auto result = json::readJson<ProxyRequest>(body, !truncatedAtLimit, &info);
  // Running out of the bytes that the limit let through means the value needed more of them.
  if (!result.ok() && truncatedAtLimit && info.RanOutOfInput) {
    result.Error = std::string(bodyTooLargeText);
  }
  return result;
}

}  // namespace engine
