/*
 * Trims, compares and quotes text byte by byte, without a locale. The trimming functions only
 * narrow the view they are given, so their results point into the caller's bytes and must not
 * outlive them. The two ASCII trims share a template that tests single bytes, while the Unicode
 * trim first measures the space at each end, because one may take several bytes.
 */
#include "base/text.hpp"

#include <array>

namespace engine {
namespace {

template <typename IsSpace>
std::string_view trimBytes(std::string_view text, IsSpace isSpace) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// No entry is empty, so a match has a length above 0 and the measuring functions can use 0 for "no
// space here".
constexpr std::array<std::string_view, 19> wideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the start of `text`, or 0.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(text.front())) {
    return 1;
  }
  for (std::string_view space : wideSpaces) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

// Length of the white-space character at the end of `text`, or 0.
std::size_t trailingSpace(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(text.back())) {
    return 1;
  }
  for (std::string_view space : wideSpaces) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return 0;
}

}  // namespace

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = lowerAscii(c);
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Changing ASCII case never changes the length, so unequal sizes settle the answer and keep both
  // indexes below in range.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  return trimBytes(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trimBlanksAndLineBreaks(std::string_view text) {
  return trimBytes(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string_view trimUnicodeSpace(std::string_view text) {
  // Each round removes one whole character, so a mixed run such as a tab followed by U+3000 goes
  // too. An emptied view measures 0, which ends the loop.
  for (std::size_t n = leadingSpace(text); n != 0; n = leadingSpace(text)) {
    text.remove_prefix(n);
  }
  for (std::size_t n = trailingSpace(text); n != 0; n = trailingSpace(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace engine
