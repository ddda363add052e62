#pragma once
// Plain header records shared by the server, the relays and the WebSocket layer. No I/O here.
#include <string>
#include <string_view>
#include <vector>

// Names are compared with equalsIgnoreCase, which callers of these look-ups use as well.
#include "base/text.hpp"

namespace engine {

/// One header line: name as received or as set, and its value.
struct Header {
  std::string Name;
  std::string Value;
};

/// Headers in the order they were received or set; a name may appear more than once.
using HeaderList = std::vector<Header>;

/// First value of the header `name` (letter case ignored), or an empty view when absent.
std::string_view headerValue(const HeaderList& headers, std::string_view name);

/// True when a header `name` exists (letter case ignored).
bool hasHeader(const HeaderList& headers, std::string_view name);

/// Removes every header named `name` (letter case ignored).
void removeHeader(HeaderList& headers, std::string_view name);

/// Replaces every header `name` by one line with `value`, kept at the position of the first
/// existing line, or appended when there was none.
void setHeader(HeaderList& headers, std::string_view name, std::string_view value);

/// True when one of the values of header `name`, split at commas and trimmed of blanks and tabs,
/// equals `token` without regard to letter case.
bool headerHasToken(const HeaderList& headers, std::string_view name, std::string_view token);

}  // namespace engine
