#pragma once
// The status page's HTML (inline style and script, no other asset) and the Content-Security-
// Policy that admits exactly that style and script by their SHA-256 hashes.
#include <string_view>

namespace engine {

/// The status page's path and the path of the report it reads every two seconds.
inline constexpr std::string_view statusPagePath = "/";
inline constexpr std::string_view statusReportPath = "/status.json";

/// The page, one HTML document.
std::string_view statusPageHTML();

/// default-src 'none', the inline style and script by hash, connect-src 'self', no forms, frames
/// or base URL.
std::string_view statusPageCSP();

}  // namespace engine
