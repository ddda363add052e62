#pragma once
// Character-level helpers shared by the two readers of request bodies: the tree parser
// (json/parser.hpp) and the pull reader that decodes straight into records (json/reader.hpp).
// Both must describe a fault with the same words, so the words live here once.
#include <array>
#include <cstdint>
#include <string>

namespace engine::json::lex {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Bytes copied into a string as they are: everything but the quote, the backslash and controls.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    table[c] = c >= 0x20 && c != '"' && c != '\\';
  }
  return table;
}
inline constexpr std::array<bool, 256> plainStringByte = makePlainTable();

/// Four hex digits at `p` (which has at least four bytes), or -1.
int hex4(const char* p);

/// Appends the UTF-8 form of the code point `cp`.
void appendUtf8(std::string& out, std::uint32_t cp);

/// The offending byte in an error text: 'x', '\n', '\x01', '\u0080' or the character U+00XX.
std::string quoteChar(unsigned char c);

/// Nearest double of a literal that std::from_chars reported out of range: +-HUGE_VAL for
/// overflow, the correctly rounded tiny value (possibly 0) for underflow.
double parseOutOfRange(const char* begin, const char* end);

/// The double of the number literal [begin, end) (already checked against the JSON grammar).
double numberValue(const char* begin, const char* end);

}  // namespace engine::json::lex
