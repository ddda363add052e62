/*
 * Turns bytes into padded base64 text and back, with its look-up tables built at compile time from
 * one alphabet. Encoding takes three bytes at a time and writes four characters through the pair
 * table, leaving a tail of one or two bytes to per-character look-ups. Decoding goes four
 * characters at a time and gives nothing at all once a character does not fit.
 */
#include "relay/base64.hpp"

#include <array>
#include <cstdint>

namespace engine {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    // The cast keeps a char with its high bit set from becoming a negative index. Bytes outside
    // the alphabet keep -1, which base64Decode takes as a refusal.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto decodeTable = makeDecodeTable();

/// The two base64 characters of every 12-bit value: one look-up per half of a 3-byte group
/// instead of one per character, which halves the work on large bodies.
constexpr std::array<char, 2 * 4096> makePairTable() {
  std::array<char, 2 * 4096> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table[2 * v] = alphabet[v >> 6];
    table[2 * v + 1] = alphabet[v & 63];
  }
  return table;
}

constexpr auto pairTable = makePairTable();

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // A started group of three takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. `bytes` must
  // not point into `out`, as this resize can move its storage.
  out.resize(start + (n + 2) / 3 * 4);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E: its halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    const char* high = &pairTable[2 * (v >> 12)];
    const char* low = &pairTable[2 * (v & 0xfff)];
    dst[0] = high[0];
    dst[1] = high[1];
    dst[2] = low[0];
    dst[3] = low[1];
    dst += 4;
  }
  if (const std::size_t left = n - i; left > 0) {
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    if (left == 2) {
      v |= std::uint32_t{src[i + 1]} << 8;
    }
    *dst++ = alphabet[(v >> 18) & 63];
    *dst++ = alphabet[(v >> 12) & 63];
    *dst++ = left == 2 ? alphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group; an '=' elsewhere meets -1 in the table and
    // fails the whole text.
    if (last && text[i + 3] == '=') {
      pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = decodeTable[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])];
      if (d < 0) {
        return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) {
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(v & 0xFF));
    }
  }
  return out;
}

}  // namespace engine
