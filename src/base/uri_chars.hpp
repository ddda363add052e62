#pragma once
// The character classes of URLs (RFC 3986): which bytes stand for themselves in a URL and which
// must be percent-escaped.

namespace engine {

/// ASCII letters, digits and -._~: never escaped anywhere in a URL.
constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/// The sub-delimiters !$&'()*+,;= : literal inside path segments, query and user information.
constexpr bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

/// The bytes that stand for themselves in a path segment: unreserved, sub-delimiters, ':' and '@'.
constexpr bool isPchar(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

}  // namespace engine
