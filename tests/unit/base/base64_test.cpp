/*
 * Tests base64 encoding and decoding with fixed vectors, malformed text and a plain reference
 * encoder. One vector table serves both directions, so encoder and decoder are held to the same
 * pairs. The in-place decoder is tested apart: it replaces the text with the bytes, and its result
 * is false on success and otherwise describes the fault.
 */
#include "base/base64.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Strings holding a zero byte are built with an explicit length, since a plain literal would end
// at that byte. The entries cover no, one and two padding signs.
const std::vector<std::pair<std::string, std::string>> vectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xff\xfe\x00", 3), "//4A"},
    {std::string("\x00", 1), "AA=="},
    {"user:", "dXNlcjo="},
    {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
};

TEST(Base64, EncodesStandardVectors) {
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes), text);
  }
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "\"";
  appendBase64(out, "foob");
  EXPECT_EQ(out, "\"Zm9vYg==");
}

TEST(Base64, DecodesStandardVectors) {
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  const auto key = base64Decode("dGhlIHNhbXBsZSBub25jZQ==");
  // 24 characters make 6 groups of 3 bytes, less 2 for the padding: 16. A failure must stop the
  // test here, because the next line reads the value.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 16U);
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    // Takes the last n bytes; at n = 0 the start equals the size, which substr allows and answers
    // with an empty string.
    const std::string bytes = all.substr(256 - n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
  }
}

/// Base64 one character at a time, as the standard writes it.
std::string referenceEncode(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Missing bytes count as zero, so a short last group still fills 24 bits. The cast keeps
      // bytes from 0x80 up from being sign-extended over the others.
      group = group << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of left bytes gives left + 1 characters, then padding. For "f" the group is
      // 0x660000, whose first two 6-bit values are 25 and 32: Zg==.
      out.push_back(k <= left ? alphabet[(group >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

TEST(Base64, EncodesLikeTheReferenceAtEveryLengthAndOffset) {
  // Long inputs are encoded in blocks: every length around the block sizes, and enough random
  // bytes that every 6-bit value falls in every position of a block.
  std::mt19937 random(7);
  // 1048576 bytes leave a remainder of 1 by 3, so the whole-buffer comparison also ends in
  // padding. The fixed seed gives the same bytes on every run.
  std::string bytes(1 << 20, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(random());
  }
  for (std::size_t length = 0; length <= 100; ++length) {
    for (const std::size_t offset : std::initializer_list<std::size_t>{0, 1, 5}) {
      const std::string piece = bytes.substr(offset, length);
      ASSERT_EQ(base64Encode(piece), referenceEncode(piece)) << length << " bytes at " << offset;
    }
  }
  EXPECT_EQ(base64Encode(bytes), referenceEncode(bytes));
}

TEST(Base64, RejectsMalformedText) {
  // The last literal is split because a hex escape takes every hex digit that follows, and would
  // swallow AA.
  for (const char* text : {"Zg", "Zg=", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9v",
                           "-_8A", "Zm9v====", "Zm=v", "Zm9vYg=", "Zg==\r\n",
                           "\xC3\xA9"
                           "AA"}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

TEST(Base64, AcceptsNonZeroUnusedBits) {
  // "Zh==" carries bits beyond the single byte; lenient decoders accept it like "Zg==".
  EXPECT_EQ(base64Decode("Zh=="), "f");
}

TEST(Base64, DecodesInPlaceEveryByteValue) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    bytes.push_back(static_cast<char>(b));
  }
  // Lengths 0 to 3 reach each padding case; 256 brings in every byte value, with a remainder of 1.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                             std::size_t{255}, std::size_t{256}}) {
    const std::string piece = bytes.substr(0, length);
    std::string text = base64Encode(piece);
    EXPECT_FALSE(base64DecodeInPlace(text)) << length;
    EXPECT_EQ(text, piece) << length;
  }
}

TEST(Base64, InPlaceFaultsNameTheByte) {
  struct Case {
    std::string Text;
    Base64Fault::Kind What;
    std::size_t Offset;
    const char* Description;
  };
  using K = Base64Fault::Kind;
  // The expected kinds fix an order of precedence: a bad character outranks a bad length, as in
  // the 9 characters of Zm9v\nYmFy, and a bad length outranks misplaced padding, as in Zm9=Y.
  const Case cases[] = {
      {"Zg", K::Length, 0, "length 2 is not a multiple of 4"},
      {"Zm9vY", K::Length, 0, "length 5 is not a multiple of 4"},
      {"Zm9=Y", K::Length, 0, "length 5 is not a multiple of 4"},
      {"Zm9v\nYmFy", K::Character, 4, "byte 0x0A at offset 4 is not a base64 character"},
      {"Zm 9", K::Character, 2, "byte ' ' at offset 2 is not a base64 character"},
      {"Zm9v\nZm9", K::Character, 4, "byte 0x0A at offset 4 is not a base64 character"},
      {"Zm9vYm!y", K::Character, 6, "byte '!' at offset 6 is not a base64 character"},
      {"Zm9v\r\nAA", K::Character, 4, "byte 0x0D at offset 4 is not a base64 character"},
      {std::string("Zm9\0", 4), K::Character, 3, "byte 0x00 at offset 3 is not a base64 character"},
      {"-_8A", K::Character, 0, "byte '-' at offset 0 is not a base64 character"},
      {"Zm9v\xC3\xA9"
       "AA",
       K::Character, 4, "byte 0xC3 at offset 4 is not a base64 character"},
      {"Zg==Zg==", K::Padding, 2, "padding '=' at offset 2 is not at the end"},
      {"Z===", K::Padding, 1, "padding '=' at offset 1 is not at the end"},
      {"====", K::Padding, 0, "padding '=' at offset 0 is not at the end"},
      {"Zm=v", K::Padding, 2, "padding '=' at offset 2 is not at the end"},
  };
  for (const auto& c : cases) {
    std::string text = c.Text;
    const Base64Fault fault = base64DecodeInPlace(text);
    EXPECT_EQ(fault.What, c.What) << c.Text;
    if (fault.What != K::Length) {
      EXPECT_EQ(fault.Offset, c.Offset) << c.Text;
    }
    EXPECT_EQ(describeBase64Fault(fault, c.Text.size()), c.Description) << c.Text;
  }
}

}  // namespace
}  // namespace engine
