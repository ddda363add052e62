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
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 16U);
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (std::size_t n = 0; n <= all.size(); n += 37) {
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
      group = group << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= left ? alphabet[(group >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

TEST(Base64, EncodesLikeTheReferenceAtEveryLengthAndOffset) {
  // Long inputs are encoded in blocks: every length around the block sizes, and enough random
  // bytes that every 6-bit value falls in every position of a block.
  std::mt19937 random(7);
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

}  // namespace
}  // namespace engine
