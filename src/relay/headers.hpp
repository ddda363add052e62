#pragma once
// Header rules shared by the relays: the hop-by-hop set's operations on outbound and answer
// headers, the text-or-base64 choices for a reported body and the test whether a method carries a
// body. Pure functions, no I/O; none of them fails. The names themselves (canonical form, the
// hop-by-hop set) are in base/header_names.hpp.
#include "base/header_names.hpp"
#include "http/message.hpp"

#include <map>
#include <string>
#include <string_view>

namespace engine {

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

/// True when the answer's body is still in a content coding: a "Content-Encoding" value (any
/// line, split at commas, trimmed) other than "identity" (letter case ignored) or empty. Such a
/// body is bytes of that coding, not text, whatever its content type says.
bool isContentEncoded(const HeaderList& headers);

/// True for GET, HEAD and OPTIONS in any letter case: such requests are sent without a body.
bool isBodyless(std::string_view method);

}  // namespace engine
