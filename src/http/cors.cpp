/*
 * Turns the AllowedOrigins setting into a policy and applies it to a request in two separate ways:
 * as a yes or no, and as headers on the answer. Both look up the request's "Origin" in the parsed
 * list, but they treat a missing one differently: the predicate accepts it, while the header
 * function then sets no "Access-Control-Allow-Origin".
 */
#include "http/cors.hpp"

#include "http/origin_entry.hpp"

#include <algorithm>

namespace engine {
namespace {

bool isListed(const OriginPolicy& policy, std::string_view origin) {
  // Compares byte for byte, so an origin differing only in letter case or port does not match.
  return std::find(policy.Origins.begin(), policy.Origins.end(), origin) != policy.Origins.end();
}

}  // namespace

OriginPolicy parseOriginPolicy(std::string_view allowedOrigins) {
  OriginPolicy policy;
  if (allowedOrigins == "*") {
    policy.AllowAll = true;
    return policy;
  }
  for (std::string_view entry : splitOriginList(allowedOrigins)) {
    policy.Origins.push_back(readOriginEntry(entry).Origin);
  }
  return policy;
}

bool isOriginAllowed(const OriginPolicy& policy, const HeaderList& requestHeaders) {
  if (policy.AllowAll) {
    return true;
  }
  const std::string_view origin = headerValue(requestHeaders, "Origin");
  return origin.empty() || isListed(policy, origin);
}

bool isOriginAllowed(std::string_view allowedOrigins, const HeaderList& requestHeaders) {
  return isOriginAllowed(parseOriginPolicy(allowedOrigins), requestHeaders);
}

void applyCORSHeaders(const OriginPolicy& policy, const HeaderList& requestHeaders,
                      HeaderList& responseHeaders) {
  if (policy.AllowAll) {
    setHeader(responseHeaders, "Access-Control-Allow-Origin", "*");
  } else {
    const std::string_view origin = headerValue(requestHeaders, "Origin");
    if (!origin.empty() && isListed(policy, origin)) {
      setHeader(responseHeaders, "Access-Control-Allow-Origin", origin);
      // Appended rather than set, so that a "Vary" already on the answer for another header is
      // kept.
      responseHeaders.push_back(Header{"Vary", "Origin"});
    }
  }
  setHeader(responseHeaders, "Access-Control-Allow-Private-Network", "true");
  setHeader(responseHeaders, "Access-Control-Allow-Credentials", "true");
  setHeader(responseHeaders, "Access-Control-Allow-Methods",
            "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
  setHeader(responseHeaders, "Access-Control-Allow-Headers",
            "Content-Type, Authorization, X-Requested-With, X-Torvex-Engine, X-Request-Id");
  setHeader(responseHeaders, "Access-Control-Expose-Headers", "X-Request-Id");
}

}  // namespace engine
