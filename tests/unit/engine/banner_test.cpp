/*
 * Builds the start-up banner once per test and checks its layout: line count, frame width, title
 * letters and the exact information lines. The fixture cuts the text into lines, and the tests
 * address them by index: 0 is empty, 1 to 12 are the frame, 13 to 18 the information and 19 is
 * empty. Widths are measured on decoded code points, because the frame and the letters take
 * several bytes per character. A last test checks the build names that also appear in the banner.
 */
#include "engine/banner.hpp"

#include "engine/build_info.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// A newline ends a line and does not open another: "a\n\n" gives "a" and "", and an empty text
// gives no lines. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, newline));
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// Decodes UTF-8 into code points; a malformed sequence fails the test through an empty result.
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The highest ranges are tested first because a lead byte of 0xF0 would also pass the lower
    // limits. A continuation byte, 0x80 to 0xBF, cannot start a character and gets length 0.
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    // The size check comes before the loop below reads ahead, so a sequence cut off at the end is
    // refused and not read past.
    if (length == 0 || i + length > text.size()) {
      return {};
    }
    // The shift leaves just the payload bits of the lead byte. For E2 9A A1 the mask is 0x0F and
    // cp starts as 2; the next bytes make it 0x9A and then 0x26A1.
    auto cp = static_cast<char32_t>(length == 1 ? lead : lead & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return {};
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Terminal columns: the lightning sign is a wide character, everything else in the banner is one.
std::size_t displayWidth(std::string_view text) {
  // Malformed text decodes to nothing and so has width 0, which fails a width comparison as well.
  std::size_t width = 0;
  for (char32_t cp : codePoints(text)) {
    width += cp == U'\u26A1' ? 2 : 1;
  }
  return width;
}

class BannerTest : public ::testing::Test {
 protected:
  // Text must stay declared before Lines: members are initialised in this order, and Lines holds
  // views into Text.
  std::string Text = bannerText("10534", 4242);
  std::vector<std::string_view> Lines = splitLines(Text);
};

TEST_F(BannerTest, StartsWithEmptyLineAndEndsWithEmptyLine) {
  ASSERT_FALSE(Text.empty());
  EXPECT_EQ(Text.front(), '\n');
  EXPECT_TRUE(Text.ends_with("/health\n\n"));
  // One empty line, twelve frame rows, six information lines, one empty line.
  ASSERT_EQ(Lines.size(), 1U + 12U + 6U + 1U);
  EXPECT_EQ(Lines.front(), "");
  EXPECT_EQ(Lines.back(), "");
}

TEST_F(BannerTest, EveryFrameRowIsSixtyTwoColumnsWideAndFramed) {
  // The bar is a string of three bytes in UTF-8, not a single char, so it is appended 58 times.
  // Two spaces, two frame characters and 58 columns between them make 62.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 58; ++i) {
      r += "═";
    }
    return r;
  }();
  // Row 12 is read below, so at least 13 lines must exist before the loop starts.
  ASSERT_GE(Lines.size(), 13U);
  for (std::size_t row = 1; row <= 12; ++row) {
    const std::string_view line = Lines[row];
    SCOPED_TRACE("row " + std::to_string(row) + ": " + std::string(line));
    ASSERT_FALSE(codePoints(line).empty()) << "not valid UTF-8";
    EXPECT_EQ(displayWidth(line), 62U);
    EXPECT_TRUE(line.starts_with("  "));
    const std::string_view framed = line.substr(2);
    if (row == 1) {
      EXPECT_EQ(framed, "╔" + rule + "╗");
    } else if (row == 12) {
      EXPECT_EQ(framed, "╚" + rule + "╝");
    } else {
      EXPECT_TRUE(framed.starts_with("║"));
      EXPECT_TRUE(framed.ends_with("║"));
    }
  }
  const std::string blank = "  ║" + std::string(58, ' ') + "║";
  EXPECT_EQ(Lines[2], blank);
  EXPECT_EQ(Lines[9], blank);
  EXPECT_EQ(Lines[11], blank);
  // This row has 60 code points but 62 columns, since each of the two lightning signs counts
  // double.
  EXPECT_EQ(Lines[10], "  ║   ⚡ Go Proxy Engine v2.0 — Zero-CORS Telemetry Relay ⚡ ║");
}

TEST_F(BannerTest, TitleRowsAreBlockLettersWithShadowInsideFiftyFourColumns) {
  ASSERT_GE(Lines.size(), 9U);
  // The space and the block and double-line characters that a title row may contain.
  const std::u32string allowed = U" \u2588\u2557\u2551\u2554\u2550\u255D\u255A";
  for (std::size_t row = 3; row <= 8; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const std::string_view line = Lines[row];
    ASSERT_TRUE(line.starts_with("  ║    "));
    std::vector<char32_t> inside = codePoints(line);
    ASSERT_EQ(inside.size(), 62U);
    // Between the four leading spaces and the right frame: letters, then padding.
    std::size_t lastInk = 0;
    // Indexes 0 to 2 are the margin and the left frame, 3 to 6 the four spaces. That leaves 7 to
    // 60, which is 54 columns, and 61 for the right frame. Index and column agree because these
    // characters are one column wide.
    for (std::size_t i = 7; i < 61; ++i) {
      EXPECT_NE(allowed.find(inside[i]), std::u32string::npos) << "column " << i;
      if (inside[i] != U' ') {
        lastInk = i;
      }
    }
    EXPECT_EQ(inside[61], U'\u2551');
    EXPECT_LT(lastInk, 61U);  // the letters end before the frame: at most 54 columns
  }
  // Spaces are allowed characters, so an entirely blank title would pass the loop; this asks for
  // real ink in the first row.
  EXPECT_NE(Lines[3].find("█"), std::string_view::npos);
}

TEST_F(BannerTest, InformationLinesByteForByte) {
  ASSERT_EQ(Lines.size(), 20U);
  // The expected line is put together from the build functions, so it fits whichever compiler and
  // target built the test.
  const std::string goLine = "   Go ......... " + std::string(toolchainVersion()) + " (" +
                             std::string(targetOS()) + "/" + std::string(targetArch()) + ")";
  EXPECT_EQ(Lines[13], goLine);
  EXPECT_EQ(Lines[14], "   PID ........ 4242");
  EXPECT_EQ(Lines[15], "   Proxy ...... http://localhost:10534/proxy");
  EXPECT_EQ(Lines[16], "   WebSocket .. ws://localhost:10534/ws");
  EXPECT_EQ(Lines[17], "   SSE ........ http://localhost:10534/sse");
  EXPECT_EQ(Lines[18], "   Health ..... http://localhost:10534/health");
}

TEST(BuildInfo, ShortLowerCaseNamesKnownForThisTarget) {
  for (std::string_view name : {targetOS(), targetArch()}) {
    EXPECT_FALSE(name.empty());
    for (char c : name) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
    }
    // "unknown" consists of small letters and would pass the loop above, so it is excluded by
    // name.
    EXPECT_NE(name, "unknown");
  }
#if defined(__x86_64__)
  EXPECT_EQ(targetArch(), "amd64");
#endif
#if defined(__linux__) && !defined(__ANDROID__)
  // Android compilers define __linux__ too, hence the second condition.
  EXPECT_EQ(targetOS(), "linux");
#endif
  const std::string_view toolchain = toolchainVersion();
  EXPECT_TRUE(toolchain.starts_with("gcc ") || toolchain.starts_with("clang ")) << toolchain;
}

}  // namespace
}  // namespace engine
