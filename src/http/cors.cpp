#include "http/cors.hpp"

#include <algorithm>
#include <array>

namespace engine {
namespace {

// White space that may surround a list entry: the ASCII blanks and controls, and the Unicode
// spaces as UTF-8 (NEL, NBSP, the typographic spaces, line and paragraph separators, ideographic
// space), so an entry pasted from a document still matches.
constexpr std::array<std::string_view, 19> wideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the start of `text`, or 0.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(text.front())) {
    return 1;
  }
  for (std::string_view space : wideSpaces) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

// Length of the white-space character at the end of `text`, or 0.
std::size_t trailingSpace(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(text.back())) {
    return 1;
  }
  for (std::string_view space : wideSpaces) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  for (std::size_t n = leadingSpace(text); n != 0; n = leadingSpace(text)) {
    text.remove_prefix(n);
  }
  for (std::size_t n = trailingSpace(text); n != 0; n = trailingSpace(text)) {
    text.remove_suffix(n);
  }
  return text;
}

bool isListed(const OriginPolicy& policy, std::string_view origin) {
  return std::find(policy.Origins.begin(), policy.Origins.end(), origin) != policy.Origins.end();
}

}  // namespace

OriginPolicy parseOriginPolicy(std::string_view allowedOrigins) {
  OriginPolicy policy;
  if (allowedOrigins == "*") {
    policy.AllowAll = true;
    return policy;
  }
  std::string_view rest = allowedOrigins;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = trimSpace(rest.substr(0, comma));
    if (!entry.empty()) {
      policy.Origins.emplace_back(entry);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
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
