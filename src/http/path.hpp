#pragma once
// Path cleaning for the router: the clean form of a request path and the redirect target when a
// request was sent with an unclean one. Pure, no I/O.
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Clean form of a URL path: "/" for an empty path, a leading '/' added when missing, doubled
/// slashes merged, "." segments removed, ".." segments resolved (never above the root), and a
/// trailing slash kept when the path had one and the result is not "/".
std::string cleanPath(std::string_view path);

/// Location of the redirect for a decoded `path` that is not clean: the clean path, followed by
/// '?' and `rawQuery` when the query is not empty. Empty when `path` is already clean. In the
/// path, every byte other than letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ / is written
/// as %XX (capital hex digits), so that the Location leads back to the same decoded path and
/// cannot break the header it is written into.
std::optional<std::string> redirectLocation(std::string_view path, std::string_view rawQuery);

}  // namespace engine
