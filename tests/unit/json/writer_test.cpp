/*
 * Checks the JSON writing side from the bottom up: string escaping, the rewrite of finished JSON
 * to plain ASCII, the form of doubles, and then Writer, which puts these together and adds the
 * separators. Expected output is spelled out as exact text, since readers depend on the bytes.
 * Writer appends to a string owned by the caller and must be called in the order of the JSON
 * grammar; the last test shows that breaking this order ends the process.
 */
#include "json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace engine::json {
namespace {

// Gives appendString a fresh string, so a test can compare the quoted form alone.
std::string quoted(std::string_view text, Escaping escaping = Escaping::Html) {
  std::string out;
  appendString(out, text, escaping);
  return out;
}

struct EscapeCase {
  std::string Input;
  std::string Html;  // expected with Escaping::Html
  std::string Log;   // expected with Escaping::Log
};

TEST(JsonWriter, EscapesStringsRuleByRule) {
  // Some literals are split in two because a \x escape in C++ takes all the hex digits that
  // follow: "\xA8b" would be read as one escape instead of the byte A8 and the letter b.
  const EscapeCase cases[] = {
      {"", R"("")", R"("")"},
      {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")", R"("\u000b\u001b")"},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      // Valid multi-byte characters pass as they are, U+FFFD itself included.
      {"é € 😀 \xEF\xBF\xBD", "\"é € 😀 \xEF\xBF\xBD\"", "\"é € 😀 \xEF\xBF\xBD\""},
      // Boundaries of the valid ranges.
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80",
       "\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80\"",
       "\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      // Each byte that is not part of a valid sequence becomes one \ufffd.
      {"\x80", R"("\ufffd")", R"("\ufffd")"},
      {"\xFF\xFE", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong 2-byte
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // overlong 3-byte
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},                                       // overlong 4-byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"ab\xE2\x82", R"("ab\ufffd\ufffd")", R"("ab\ufffd\ufffd")"},  // cut short at the end
      {"\xE2\x82"
       "A\xC3",
       R"("\ufffd\ufffdA\ufffd")", R"("\ufffd\ufffdA\ufffd")"},
      {"x\xC3\xA9\x80y<", "\"x\xC3\xA9\\ufffdy\\u003c\"", "\"x\xC3\xA9\\ufffdy<\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.Input, Escaping::Html), c.Html) << "input: " << c.Input;
    EXPECT_EQ(quoted(c.Input, Escaping::Log), c.Log) << "input: " << c.Input;
  }
}

// The text already in the string must survive, and both long runs of plain characters around the
// one escape must arrive whole.
TEST(JsonWriter, AppendsToExistingTextInLongRuns) {
  std::string out = "prefix:";
  const std::string longRun(10000, 'a');
  appendString(out, longRun + "\n" + longRun);
  EXPECT_EQ(out, "prefix:\"" + longRun + "\\n" + longRun + "\"");
}

TEST(JsonWriter, AsciiOnlyFormEscapesEveryByteOutsidePrintableASCII) {
  const struct {
    std::string Input;
    std::string Want;
  } cases[] = {
      {R"({"a":"plain ~ text","n":[1,2.5,null]})", R"({"a":"plain ~ text","n":[1,2.5,null]})"},
      // Escapes the writer already wrote stay as they are.
      {R"("\u003c\n\\u00e9")", R"("\u003c\n\\u00e9")"},
      {"\"\x7f\"", R"("\u007f")"},
      {std::string("\"\x00\x1f\"", 4), R"("\u0000\u001f")"},
      {"\"\xC3\xA9\"", R"("\u00e9")"},                              // é, two bytes
      {"\"\xE2\x82\xAC\xEF\xBF\xBD\"", R"("\u20ac\ufffd")"},        // €, U+FFFD itself
      {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},                // beyond U+FFFF: a pair
      {"\"\xF4\x8F\xBF\xBF\xC2\x80\"", R"("\udbff\udfff\u0080")"},  // the range's ends
      // Bytes that are no valid UTF-8: each stands for U+FFFD, as the writer reads them.
      {"\"\xFF\xC3\"", R"("\ufffd\ufffd")"},
      {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\"\xE2\x82\"", R"("\ufffd\ufffd")"},            // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiOnlyJSON(c.Input), c.Want) << c.Input;
  }
}

TEST(JsonWriter, AsciiOnlyFormOfWrittenTextIsPrintableASCII) {
  std::string text;
  // An int counter, because an eight-bit char could never reach 256 and the loop would not end. In
  // rising order a lead byte such as 0xC3 is followed by 0xC4, not by a continuation byte, so the
  // upper 128 bytes are all invalid UTF-8; the text added below brings in valid characters.
  for (int c = 0; c < 256; ++c) {
    text.push_back(static_cast<char>(c));
  }
  text += "é € 😀 \u2028";
  for (Escaping escaping : {Escaping::Html, Escaping::Log}) {
    for (char c : asciiOnlyJSON(quoted(text, escaping))) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
      // it is unsigned they fail the second.
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
    }
  }
}

// Magnitudes from 1e-6 up to, but not including, 1e21 are written in plain form, others with an
// exponent: 1e20 is written out with its zeros, 1e21 becomes 1e+21. The digits are the fewest that
// read back as the same double, hence 123456789012345680. NaN and the infinities have no form in
// JSON and become null.
TEST(JsonWriter, WritesDoublesInShortestForm) {
  const struct {
    double Value;
    const char* Expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789.123, "123456789.123"},
      {0.000001, "0.000001"},  // 1e-6 is the smallest magnitude in plain form
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},  // shortest digits, then zeros
      {123456789012345678.0, "123456789012345680"},
      {9.87654321e-5, "0.0000987654321"},
      {-0.5, "-0.5"},
      {12.0, "12"},
      {1.25e15, "1250000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendDouble(out, c.Value);
    EXPECT_EQ(out, c.Expected);
  }
}

// The caller names just keys and values; commas and colons come from the writer, which has to
// track for each open container whether something was already written in it.
TEST(JsonWriter, InsertsSeparatorsForNestedStructures) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("a");
  // The magnitude of this number does not fit in an int64, so code that negates it first would
  // overflow.
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.key("b<");
  w.beginArray();
  w.boolean(true);
  w.null();
  w.string("x");
  // Empty containers inside an array get a comma before them and none within: ...,"x",{},[],0.5.
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.number(0.5);
  w.endArray();
  w.key("c");
  w.beginObject();
  w.key("d");
  // Above the range of a signed 64-bit integer, which is why unsigned values have a method of
  // their own.
  w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
  w.key("e");
  // Text that is already JSON goes in unchanged and counts as the value of "e", so the object can
  // be closed right after it.
  w.raw(R"({"pre":"encoded"})");
  w.endObject();
  w.key("f");
  w.boolean(false);
  w.endObject();
  // The text is complete once the outermost object is closed; it is read here while w still
  // exists.
  EXPECT_EQ(out, R"({"a":-9223372036854775808,"b\u003c":[true,null,"x",{},[],0.5],)"
                 R"("c":{"d":18446744073709551615,"e":{"pre":"encoded"}},"f":false})");
}

TEST(JsonWriter, LogEscapingAppliesToKeysAndValues) {
  std::string out;
  Writer w(out, Escaping::Log);
  w.beginArray();
  w.string("<&>");
  w.beginObject();
  w.key("<k>");
  w.string("\xFF");
  w.endObject();
  w.endArray();
  EXPECT_EQ(out, R"(["<&>",{"<k>":"\ufffd"}])");
}

// Misuse of the writer is a fault in the engine, not in its input: it ends the process rather
// than writing JSON that a reader would reject.
TEST(JsonWriterDeathTest, AbortsOnMisuse) {
  // GoogleTest runs suites whose names end in DeathTest before the others, so the suffix is more
  // than a label.
  struct MisuseCase {
    const char* Name;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own calls.
    void (*Misuse)(Writer&);
    // A pattern to be found in what the dying process writes to its error output.
    const char* Why;
  };
  const MisuseCase cases[] = {
      {"endObject with nothing open", [](Writer& w) { w.endObject(); }, "endObject needs"},
      {"endArray with nothing open", [](Writer& w) { w.endArray(); }, "endArray needs"},
      {"key outside an object", [](Writer& w) { w.key("k"); }, "a key goes inside"},
      {"key after a key",
       [](Writer& w) {
         w.beginObject();
         w.key("a");
         // A value is due here, not a second key.
         w.key("b");
       },
       "a key goes inside"},
      {"endObject after a key",
       [](Writer& w) {
         w.beginObject();
         w.key("a");
         // Closing now would leave {"a":}, a key without its value.
         w.endObject();
       },
       "endObject needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out;
    Writer w(out);
    // The misuse runs in a child process, so the abort does not end the test run and w in this
    // process stays unused.
    EXPECT_DEATH(c.Misuse(w), c.Why);
  }
}

}  // namespace
}  // namespace engine::json
