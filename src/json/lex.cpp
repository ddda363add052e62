#include "json/lex.hpp"

#include "base/hex.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>

namespace engine::json::lex {

// Four hex digits at `p` (which has at least four bytes), or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(p[i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The offending byte in an error text: 'x', '\n', '\x01', '\u0080' or the character U+00XX.
std::string quoteChar(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  std::string text = "'";
  if (c < 0x20 || c == 0x7F) {
    text += "\\x";
    text += hex[c >> 4];
    text += hex[c & 0xF];
  } else if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0xA1 || c == 0xAD) {
    text += "\\u00";
    text += hex[c >> 4];
    text += hex[c & 0xF];
  } else {
    appendUtf8(text, c);
  }
  text += '\'';
  return text;
}

// Nearest double of a literal that std::from_chars reported out of range: strtod gives
// +-HUGE_VAL for overflow and the correctly rounded tiny value (possibly 0) for underflow.
double parseOutOfRange(const char* begin, const char* end) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string literal(begin, end);
  // The literal is plain JSON ('.' as the decimal point); the "C" locale keeps strtod from reading
  // it with another one.
  return cLocale != static_cast<locale_t>(nullptr) ? strtod_l(literal.c_str(), nullptr, cLocale)
                                                   : std::strtod(literal.c_str(), nullptr);
}

double numberValue(const char* begin, const char* end) {
  double value = 0;
  const auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    value = parseOutOfRange(begin, end);
  }
  return value;
}

}  // namespace engine::json::lex
