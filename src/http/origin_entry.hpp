#pragma once
// One entry of the ALLOWED_ORIGINS list, read the way a browser writes the "Origin" header it is
// compared with: "scheme://host[:port]", scheme and host in small letters, no default port, no
// path. A user who writes "http://localhost:5173/" or "HTTPS://App.Example" means that origin; an
// entry kept as written would never match any page, without a word. Pure, no I/O.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// The entries of a list setting: split at commas, each trimmed of white space, empty ones left
/// out.
std::vector<std::string_view> splitOriginList(std::string_view setting);

/// What reading an entry found.
enum class OriginEntryNote {
  AsWritten,   ///< already in a browser's form
  Normalised,  ///< rewritten: a path, a trailing slash, capitals or a default port dropped
  NoScheme,    ///< no "scheme://": no page has such an origin; the entry is kept as written
};

struct OriginEntry {
  std::string Origin;  ///< the entry as compared with a page's "Origin"
  OriginEntryNote Note = OriginEntryNote::AsWritten;
};

/// Reads one trimmed, non-empty list entry. "null" (the origin of sandboxed and file pages) is
/// kept as written.
OriginEntry readOriginEntry(std::string_view entry);

}  // namespace engine
