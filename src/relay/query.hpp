#pragma once
// Rewriting of a target URL's query, used to put an API key into it. Pure; Boost.URL stays in the
// implementation.
#include <string>
#include <string_view>

namespace engine {

/// Sets the query parameter `key` to `value` (replacing every earlier value of `key`; an empty key
/// is a parameter with an empty name) and re-encodes the whole query: parameters sorted by name in
/// byte order, the values of one name in their original order, names and values escaped in form
/// style (blank -> '+', everything but A-Z a-z 0-9 - _ . ~ as %XX with capital hex digits), a
/// parameter without '=' written as "name=". Pairs that cannot be read (a bad percent escape, a
/// ';' anywhere in the pair) are dropped; empty pairs ("a=1&&b=2") vanish; '+' reads as a blank.
/// The new query replaces the old one in the text; scheme, user information, host, path and
/// fragment stay byte for byte as given, and a URL without query gets one before its fragment.
///
/// A URL that does not parse as a URI reference (checked without its query, so that unreadable
/// pairs are dropped rather than failing the URL) or that holds a control byte is returned
/// unchanged.
std::string setQueryParameter(std::string_view url, std::string_view key, std::string_view value);

}  // namespace engine
