#include "base/base64.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace engine {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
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

#if defined(__x86_64__)
/// Encodes 12 bytes into 16 characters per step with SSSE3 (the byte shuffle that spreads three
/// bytes over four 6-bit lanes, then a 16-entry offset table that turns each 6-bit value into
/// its character), while 16 bytes are readable. Returns the bytes consumed, a multiple of 3;
/// the caller encodes the rest.
__attribute__((target("ssse3"))) std::size_t encodeBlocksSsse3(const unsigned char* src,
                                                               std::size_t n, char* dst) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i highMask = _mm_set1_epi32(0x0fc0fc00);
  const __m128i highShift = _mm_set1_epi32(0x04000040);
  const __m128i lowMask = _mm_set1_epi32(0x003f03f0);
  const __m128i lowShift = _mm_set1_epi32(0x01000010);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    in = _mm_shuffle_epi8(in, spread);
    // The four 6-bit values of each 3-byte group, one per byte.
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, highMask), highShift);
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, lowMask), lowShift);
    const __m128i values = _mm_or_si128(high, low);
    // Offset table index: 0 for 26..51, 13 for 0..25, 1..10 for 52..61, 11 for 62, 12 for 63.
    __m128i index = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    index = _mm_or_si128(index, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, index), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
    dst += 16;
  }
  return i;
}

bool haveSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
#if defined(__x86_64__)
  if (haveSsse3()) {
    i = encodeBlocksSsse3(src, n, dst);
    dst += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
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
  std::string out(text);
  if (base64DecodeInPlace(out)) {
    return std::nullopt;
  }
  return out;
}

Base64Fault base64DecodeInPlace(std::string& text) {
  Base64Fault fault;
  const std::size_t n = text.size();
  if (n % 4 != 0) {
    // A byte outside the alphabet (a line break, say) tells more than the length it caused.
    fault.What = Base64Fault::Kind::Length;
    for (std::size_t i = 0; i < n; ++i) {
      if (decodeTable[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') {
        fault.What = Base64Fault::Kind::Character;
        fault.Offset = i;
        fault.Byte = text[i];
        break;
      }
    }
    return fault;
  }
  // The last group may end in "=" or "==": those places decode as zero bits and give no byte.
  std::size_t pad = 0;
  if (n > 0 && text[n - 1] == '=') {
    pad = text[n - 2] == '=' ? 2 : 1;
  }
  char* data = text.data();
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    const std::size_t used = i + 4 == n ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v <<= 6;
      if (k >= used) {
        continue;
      }
      const char c = data[i + k];
      const std::int8_t d = decodeTable[static_cast<unsigned char>(c)];
      if (d < 0) {
        fault.What = c == '=' ? Base64Fault::Kind::Padding : Base64Fault::Kind::Character;
        fault.Offset = i + k;
        fault.Byte = c;
        return fault;
      }
      v |= static_cast<std::uint32_t>(d);
    }
    // Written behind the read position: `out` is at most 3/4 of `i`.
    data[out++] = static_cast<char>((v >> 16) & 0xFF);
    if (used > 2) {
      data[out++] = static_cast<char>((v >> 8) & 0xFF);
    }
    if (used > 3) {
      data[out++] = static_cast<char>(v & 0xFF);
    }
  }
  text.resize(out);
  return fault;
}

std::string describeBase64Fault(const Base64Fault& fault, std::size_t length) {
  const std::string offset = std::to_string(fault.Offset);
  switch (fault.What) {
    case Base64Fault::Kind::None:
      return {};
    case Base64Fault::Kind::Length:
      return "length " + std::to_string(length) + " is not a multiple of 4";
    case Base64Fault::Kind::Padding:
      return "padding '=' at offset " + offset + " is not at the end";
    case Base64Fault::Kind::Character:
      break;
  }
  const auto byte = static_cast<unsigned char>(fault.Byte);
  std::string shown;
  if (byte >= 0x20 && byte < 0x7f) {
    shown = std::string("'") + fault.Byte + "'";
  } else {
    constexpr char digits[] = "0123456789ABCDEF";
    shown = std::string("0x") + digits[byte >> 4] + digits[byte & 15];
  }
  return "byte " + shown + " at offset " + offset + " is not a base64 character";
}

}  // namespace engine
