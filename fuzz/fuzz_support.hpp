#pragma once
// Helpers shared by the fuzz targets: a property check that names the broken property and aborts
// (so libFuzzer and the corpus replay both stop on it), a UTF-8 reader written independently of
// the engine's own, and a splitter for inputs that carry several fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// Aborts with the text of `cond` when it does not hold.
#define ENGINE_FUZZ_CHECK(cond)                                  \
  do {                                                           \
    if (!(cond)) {                                               \
      ::engine::fuzz::propertyFailed(#cond, __FILE__, __LINE__); \
    }                                                            \
  } while (false)

namespace engine::fuzz {

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The code point of the UTF-8 sequence at the start of `text` and its length, or nullopt when
/// no well-formed sequence starts there (overlong forms, surrogates, values above U+10FFFF and
/// sequences cut short are not well formed).
inline std::optional<std::pair<std::uint32_t, std::size_t>> readCodePoint(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) {
    return std::pair<std::uint32_t, std::size_t>{b0, 1};
  }
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static constexpr std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<std::uint32_t, std::size_t>{cp, length};
}

inline bool isValidUTF8(std::string_view text) {
  while (!text.empty()) {
    auto cp = readCodePoint(text);
    if (!cp) {
      return false;
    }
    text.remove_prefix(cp->second);
  }
  return true;
}

/// `text` with each byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (auto cp = readCodePoint(text)) {
      out.append(text.substr(0, cp->second));
      text.remove_prefix(cp->second);
    } else {
      out.append("\xEF\xBF\xBD");
      text.remove_prefix(1);
    }
  }
  return out;
}

/// Takes the text up to the first `separator` off the front of `input` (all of it when there is
/// none).
inline std::string_view takeField(std::string_view& input, char separator) {
  const std::size_t at = input.find(separator);
  const std::string_view field = input.substr(0, at);
  input = at == std::string_view::npos ? std::string_view{} : input.substr(at + 1);
  return field;
}

}  // namespace engine::fuzz
