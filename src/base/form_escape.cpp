/*
 * Both public decoders run the same single pass over the text and differ only in whether '+' turns
 * into a blank; a malformed escape discards everything decoded so far.
 */
#include "base/form_escape.hpp"

#include "base/hex.hpp"

namespace engine {
namespace {

std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: for "%4" at the end of the text, i + 2 equals the size and the
      // text is refused before a read past it.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percentUnescape(std::string_view text) {
  return unescape(text, false);
}

std::optional<std::string> formUnescape(std::string_view text) {
  return unescape(text, true);
}

}  // namespace engine
