#pragma once
// Cross-origin rules: the origin policy parsed from the AllowedOrigins setting, the predicate
// that decides whether a request's origin may use the engine, and the CORS headers put on every
// answer of the routes behind the CORS layer. Pure, no I/O.
#include "http/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// The origin policy: every origin ("*"), or an exact list of origins.
struct OriginPolicy {
  bool AllowAll = false;             ///< the setting was exactly "*"
  std::vector<std::string> Origins;  ///< list entries, trimmed, without empty ones
};

/// Parses the AllowedOrigins setting: exactly "*" allows every origin; anything else is a list
/// split at commas, each entry trimmed of white space and read as a browser writes an origin
/// (readOriginEntry), empty entries ignored.
OriginPolicy parseOriginPolicy(std::string_view allowedOrigins);

/// True when the policy allows every origin, when the request has no or an empty "Origin"
/// header (not a browser page), or when the first "Origin" value equals a list entry exactly.
bool isOriginAllowed(const OriginPolicy& policy, const HeaderList& requestHeaders);

/// Same as above for the unparsed setting.
bool isOriginAllowed(std::string_view allowedOrigins, const HeaderList& requestHeaders);

/// Sets the six CORS headers on `responseHeaders`, in order, each replacing earlier values:
/// "Access-Control-Allow-Origin" by the policy ("*", or the request's origin echoed together
/// with "Vary: Origin" when it is in the list, or not set), then the five fixed headers.
void applyCORSHeaders(const OriginPolicy& policy, const HeaderList& requestHeaders,
                      HeaderList& responseHeaders);

}  // namespace engine
