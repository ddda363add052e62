#pragma once
// Reading of an HTTP request target into the decoded path that the router matches and the raw
// query that handlers read. Pure, no I/O.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine {

/// Splits a request target into the decoded path and the raw query (the text after the first
/// '?', without it). Accepts origin form ("/path?query") and absolute form
/// ("http://host/path?query"); the path is percent-decoded ('+' stays as it is) and an empty path
/// reads as "/". Nullopt for an empty target, one that is neither form, and a path with a
/// malformed escape. The asterisk form ("*") is the caller's.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target);

}  // namespace engine
