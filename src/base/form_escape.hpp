#pragma once
// Form-style decoding of one query name or value, shared by every reader of query parameters.
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Decodes `text` with '+' as a blank and %XX as the byte XX; nullopt for a '%' that is not
/// followed by two hexadecimal digits.
std::optional<std::string> formUnescape(std::string_view text);

}  // namespace engine
