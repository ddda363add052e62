#include "base/text.hpp"

#include "base/form_escape.hpp"
#include "base/hex.hpp"
#include "base/token.hpp"

#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

// The three trims differ only in which bytes count as white space; each row says what each one
// leaves of the same input.
TEST(Trim, EachVariantRemovesExactlyItsOwnBytes) {
  struct Case {
    std::string In;
    std::string Blanks;      // trimBlanks: space, tab
    std::string LineBreaks;  // trimBlanksAndLineBreaks: space, tab, CR, LF
    std::string Unicode;     // trimUnicodeSpace: ASCII white space and the Unicode spaces
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {" \ta b\t ", "a b", "a b", "a b"},
      {"\r\n x \r\n", "\r\n x \r\n", "x", "x"},
      {"\v x \f", "\v x \f", "\v x \f", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      {" \xC2\xA0 \xE2\x80\xA8x\xC2\x85", "\xC2\xA0 \xE2\x80\xA8x\xC2\x85",
       "\xC2\xA0 \xE2\x80\xA8x\xC2\x85", "x"},
      // Half of a wide space is not white space.
      {"\xA0x\xC2", "\xA0x\xC2", "\xA0x\xC2", "\xA0x\xC2"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3),
       std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(trimBlanks(c.In), c.Blanks);
    EXPECT_EQ(trimBlanksAndLineBreaks(c.In), c.LineBreaks);
    EXPECT_EQ(trimUnicodeSpace(c.In), c.Unicode);
  }
}

TEST(LetterCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(toLowerAscii("Content-TYPE@[`{Z"), "content-type@[`{z");
  // Bytes from 0x80 (here "É" and the Kelvin sign in UTF-8) stay as they are.
  EXPECT_EQ(toLowerAscii("\xC3\x89\xE2\x84\xAA"), "\xC3\x89\xE2\x84\xAA");
  EXPECT_EQ(upperAscii('a'), 'A');
  EXPECT_EQ(upperAscii('{'), '{');
  EXPECT_EQ(lowerAscii('@'), '@');
  EXPECT_TRUE(equalsIgnoreCase("Keep-Alive", "kEEP-aLIVE"));
  EXPECT_FALSE(equalsIgnoreCase("Keep-Alive", "Keep-Alive "));
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));  // differ by 0x20 but are not letters
  EXPECT_FALSE(equalsIgnoreCase("\xC3\xA9", "\xC3\x89"));
}

TEST(QuotedText, EscapesOnlyQuoteAndBackslash) {
  EXPECT_EQ(quotedText(""), R"("")");
  EXPECT_EQ(quotedText(R"(a "b" \c)"), R"("a \"b\" \\c")");
  EXPECT_EQ(quotedText("tab\there\n"), "\"tab\there\n\"");
}

TEST(Token, TheHttpTokenBytes) {
  std::string tokenBytes;
  for (int c = 0; c < 256; ++c) {
    if (isTokenByte(static_cast<char>(c))) {
      tokenBytes.push_back(static_cast<char>(c));
    }
  }
  EXPECT_EQ(tokenBytes,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
  EXPECT_TRUE(isToken("X-Api-Key"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("X Api"));
  EXPECT_FALSE(isToken("Name:"));
  EXPECT_FALSE(isToken("caf\xC3\xA9"));
}

TEST(PercentUnescape, PlusIsABlankInFormsOnlyAndEscapesMustBeWhole) {
  EXPECT_EQ(formUnescape("a+b%20c%2B%2b%7e"), "a b c++~");
  EXPECT_EQ(formUnescape(""), "");
  EXPECT_EQ(formUnescape("%00"), std::string("\0", 1));
  EXPECT_EQ(formUnescape("%"), std::nullopt);
  EXPECT_EQ(formUnescape("a%4"), std::nullopt);
  EXPECT_EQ(formUnescape("%g0"), std::nullopt);
  // Path decoding is the same but for '+', which stays.
  EXPECT_EQ(percentUnescape("a+b%20c%2B"), "a+b c+");
  EXPECT_EQ(percentUnescape("%2"), std::nullopt);
  EXPECT_EQ(hexValue('f'), 15);
  EXPECT_EQ(hexValue('G'), -1);
}

}  // namespace
}  // namespace engine
