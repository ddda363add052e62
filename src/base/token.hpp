#pragma once
// The HTTP token: the bytes that may make up a method, a header name or a cookie name.
#include <string_view>

namespace engine {

/// True for the token bytes of HTTP: ASCII letters, digits and !#$%&'*+-.^_`|~
constexpr bool isTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

/// True when `text` is a non-empty HTTP token: no blanks, separators, control bytes or bytes
/// from 0x80.
constexpr bool isToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!isTokenByte(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace engine
