#pragma once
// Small text helpers shared by every layer: ASCII letter case, trimming and quoting. Pure
// functions on bytes; none of them allocates unless it returns a std::string, none fails.
#include <string>
#include <string_view>

namespace engine {

/// `c` in small letters when it is an ASCII capital; every other byte as it is.
constexpr char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `c` in capitals when it is an ASCII small letter; every other byte as it is.
constexpr char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `text` with its ASCII capitals in small letters; bytes from 0x80 stay as they are.
std::string toLowerAscii(std::string_view text);

/// True when `a` and `b` are equal once their ASCII capitals are in small letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

/// `text` without the blanks and tabs at either end: the optional white space around HTTP
/// header values and list elements.
std::string_view trimBlanks(std::string_view text);

/// `text` without the blanks, tabs, CRs and LFs at either end: the white space around the pieces
/// of a "Connection" value and of a "Set-Cookie" line.
std::string_view trimBlanksAndLineBreaks(std::string_view text);

/// `text` without white space at either end in the Unicode sense: the ASCII blanks and controls
/// (space, \t \n \v \f \r) and the Unicode spaces as UTF-8 (NEL, NBSP, the typographic spaces,
/// line and paragraph separators, ideographic space), so that a list entry pasted from a
/// document is still read as written.
std::string_view trimUnicodeSpace(std::string_view text);

/// `text` in double quotes, with '"' and '\\' escaped by a backslash, for quoting a header name,
/// value, line or URL in an error text.
std::string quotedText(std::string_view text);

}  // namespace engine
