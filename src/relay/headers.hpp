#pragma once
// Header rules shared by the relays: canonical header names, the hop-by-hop set and its
// operations on outbound and answer headers, the text-or-base64 choice for a reported body and
// the test whether a method carries a body. Pure functions, no I/O; none of them fails.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace engine {

/// The nine hop-by-hop header names. Fixed at build time and only ever read.
inline constexpr std::array<std::string_view, 9> hopByHopHeaders{
    "Connection",        "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
    "TE",                "Trailer",    "Transfer-Encoding",  "Upgrade",
};

/// Canonical form of a header name: the first letter and every letter after a '-' in capitals,
/// all other letters small ("x-api-key" -> "X-Api-Key", "ETag" -> "Etag", "x_api_key" ->
/// "X_api_key"). A name holding any byte that is not an HTTP token character (a blank, for
/// instance) is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

/// True when `name` is one of `hopByHopHeaders`, letter case ignored.
bool isHopByHopHeader(std::string_view name);

/// Removes from an outbound header list the headers named in the first "Connection" value (split
/// at commas, trimmed, compared in canonical form), then every hop-by-hop header.
void stripHopByHopHeaders(HeaderList& headers);

/// One text per answer header name: all values of that name joined with ", " in the order
/// received, hop-by-hop headers left out. Names are brought to canonical form first, so lines that
/// differ only in letter case (HTTP/2 sends small letters) land in one entry. The map iterates in
/// byte order of the names.
std::map<std::string, std::string> flattenResponseHeaders(const HeaderList& headers);

/// True when a body with this content type is reported in base64: not "text/...", and none of
/// "json", "xml", "javascript", "html", "css", "yaml", "csv", "graphql" anywhere in it (letter
/// case ignored, parameters included). The empty content type counts as binary.
bool isBinaryContentType(std::string_view contentType);

/// True for GET, HEAD and OPTIONS in any letter case: such requests are sent without a body.
bool isBodyless(std::string_view method);

/// `text` in double quotes, with '"' and '\\' escaped by a backslash, for quoting a header name,
/// value or line in an error text.
std::string quotedText(std::string_view text);

}  // namespace engine
