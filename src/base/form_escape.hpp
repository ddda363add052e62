#pragma once
// Percent decoding: of a request path, and form-style of one query name or value, shared by every
// reader of paths and query parameters.
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Decodes %XX as the byte XX, every other byte as it is; nullopt for a '%' that is not followed
/// by two hexadecimal digits.
std::optional<std::string> percentUnescape(std::string_view text);

/// Decodes `text` with '+' as a blank and %XX as the byte XX; nullopt for a '%' that is not
/// followed by two hexadecimal digits.
std::optional<std::string> formUnescape(std::string_view text);

}  // namespace engine
