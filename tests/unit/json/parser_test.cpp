/*
 * Feeds tables of inputs to parseFirstValue and compares what comes back: the tree, the offset
 * where the value ended, the error text and the flag for input that ran out. Trees are compared as
 * text, by way of a small renderer that keeps member order and number literals, so a row can state
 * its expectation as JSON. Later tests pass inputComplete as false to treat the text as cut off,
 * or build nesting at and past maxDepth with two helpers. The tests share no state and can run in
 * any order.
 */
#include "json/parser.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace engine::json {
namespace {

// Document-order rendering (no sorting, duplicates kept, number literals as written); the test
// values are shallow, so plain recursion is fine here.
std::string render(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Kind::Number:
      return v.numberLiteral();
    case Value::Kind::String:
      // The log form leaves <, > and & as they are, so the expected text in the tables can spell
      // strings plainly.
      appendString(out, v.asString(), Escaping::Log);
      return out;
    case Value::Kind::Array:
      out = "[";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        // The separator goes in front of an item and is empty for index 0, so [ 1 , "x" ] renders
        // as [1,"x"] with no trailing comma.
        out += (i ? "," : "") + render(v.items()[i]);
      }
      return out + "]";
    case Value::Kind::Object:
      out = "{";
      for (std::size_t i = 0; i < v.members().size(); ++i) {
        if (i) {
          out += ",";
        }
        appendString(out, v.members()[i].Name, Escaping::Log);
        // Members are walked by index, not looked up by name; a lookup could show just one of the
        // two members of {"a":1,"a":2}.
        out += ":" + render(v.members()[i].Val);
      }
      return out + "}";
  }
  // Each case above returns, so this is reached only if kind() yields a value outside the
  // enumerators.
  return out;
}

TEST(JsonParser, ReadsTheFirstValueAndIgnoresWhatFollows) {
  const struct {
    std::string Input;
    std::string Rendered;
    // Offset just past the value, counted from the start of the input: blanks before it count,
    // what follows does not. " \t\r\n[ ] " has four blanks and a three-byte array, so End is 7
    // although the text goes on.
    std::size_t End;
  } cases[] = {
      {"{}", "{}", 2},
      {" \t\r\n[ ] ", "[]", 7},
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
       R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", 43},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})", 13},  // duplicates kept, in order
      {"{}x", "{}", 2},
      {"[1] [2]", "[1]", 3},
      {"{\"a\":1}}}}garbage\xFF", R"({"a":1})", 7},
      {"1 2", "1", 1},
      {"1x", "1", 1},
      {"01", "0", 1},  // a number ends where it cannot go on
      {"-0x", "-0", 2},
      {"\"a\"b", R"("a")", 3},
      {"truefalse", "true", 4},
      {"null,", "null", 4},
      {"-12.5e+3]", "-12.5e+3", 8},
      {"1.50", "1.50", 4},  // the literal is kept as written
      {"[ 1 , \"x\" ]", R"([1,"x"])", 11},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseFirstValue(c.Input);
    // Stops the test here, since the tree and the offset of a failed parse say nothing useful.
    ASSERT_TRUE(r.ok()) << c.Input << ": " << r.Error;
    EXPECT_EQ(render(r.Root), c.Rendered) << c.Input;
    EXPECT_EQ(r.End, c.End) << c.Input;
  }
}

// Blank or empty input gives "EOF", while a value that was begun and not finished gives
// "unexpected EOF". Callers can tell both from a syntax error by the flag, without reading the
// text.
TEST(JsonParser, ReportsFaults) {
  const struct {
    std::string Input;
    // The offending byte is shown as the character with that code, so the first byte of a byte
    // order mark, 0xEF, appears as U+00EF, which is C3 AF in UTF-8.
    std::string Error;
    // True when the text ended before the value did, false when a wrong byte was met: "[1," could
    // still be completed, "[1,]" could not.
    bool RanOut;
  } cases[] = {
      {"", "EOF", true},
      {" \n\t\r ", "EOF", true},
      {"{", "unexpected EOF", true},
      {"[1,", "unexpected EOF", true},
      {"[1", "unexpected EOF", true},
      {"\"abc", "unexpected EOF", true},
      {"\"abc\\", "unexpected EOF", true},
      {"\"\\u12", "unexpected EOF", true},
      {"tru", "unexpected EOF", true},
      {"-", "unexpected EOF", true},
      {"1.", "unexpected EOF", true},
      {"1e", "unexpected EOF", true},
      {"1e+", "unexpected EOF", true},
      {R"({"a")", "unexpected EOF", true},
      {R"({"a":)", "unexpected EOF", true},
      {R"({"a":1,)", "unexpected EOF", true},
      {"x", "invalid character 'x' looking for beginning of value", false},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", false},
      {"{x", "invalid character 'x' looking for beginning of object key string", false},
      {R"({"a" 1)", "invalid character '1' after object key", false},
      {R"({"a":1 x)", "invalid character 'x' after object key:value pair", false},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", false},
      {"[1 x", "invalid character 'x' after array element", false},
      {"[1,]", "invalid character ']' looking for beginning of value", false},
      {"[01]", "invalid character '1' after array element", false},
      {"\"a\nb\"", "invalid character '\\n' in string literal", false},
      {std::string("\"\x01\"", 3), "invalid character '\\x01' in string literal", false},
      {R"("\x")", "invalid character 'x' in string escape code", false},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape", false},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", false},
      {"nul", "unexpected EOF", true},
      {"fals3", "invalid character '3' in literal false (expecting 'e')", false},
      {"-a", "invalid character 'a' in numeric literal", false},
      {"1.a", "invalid character 'a' after decimal point in numeric literal", false},
      {"1ea", "invalid character 'a' in exponent of numeric literal", false},
      {"+1", "invalid character '+' looking for beginning of value", false},
      {"'a'", "invalid character '\\'' looking for beginning of value", false},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseFirstValue(c.Input);
    EXPECT_EQ(r.Error, c.Error) << c.Input;
    EXPECT_EQ(r.RanOutOfInput, c.RanOut) << c.Input;
    // A failure leaves no partial tree behind: "[1 x" has already read the 1, yet Root is null.
    EXPECT_TRUE(r.Root.isNull()) << c.Input;
  }
}

TEST(JsonParser, DecodesStringEscapesAndKeepsInvalidUtf8) {
  const struct {
    std::string Input;
    std::string Bytes;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xEF\xBF\xBD"},  // lone surrogates read as U+FFFD
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\xFF\xFE\xC0\xAF\"", "\xFF\xFE\xC0\xAF"},  // invalid UTF-8 kept byte for byte
      {"\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
      {"\"<&>\x7f\"", "<&>\x7f"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseFirstValue(c.Input);
    ASSERT_TRUE(r.ok()) << c.Input << ": " << r.Error;
    // The kind must be settled before asString() is called on the value.
    ASSERT_EQ(r.Root.kind(), Value::Kind::String) << c.Input;
    EXPECT_EQ(r.Root.asString(), c.Bytes) << c.Input;
  }
}

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
// ...992. The literal keeps the digits that the double loses.
TEST(JsonParser, ReadsNumbersAsLiteralAndDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string Input;
    double Expected;
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"1.5e2", 150.0},
      {"1E-2", 0.01},
      {"9007199254740993", 9007199254740992.0},
      {"1e400", inf},  // beyond the range of a double
      {"-1e400", -inf},
      {"1e-400", 0.0},     // too small: the nearest double
      {"3e-324", 5e-324},  // rounds up to the smallest subnormal
      {"2.4e-324", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseFirstValue(c.Input);
    ASSERT_TRUE(r.ok()) << c.Input << ": " << r.Error;
    ASSERT_EQ(r.Root.kind(), Value::Kind::Number) << c.Input;
    // Holds for 1e400 too: its double is infinity, but the literal still has the text as it was
    // written.
    EXPECT_EQ(r.Root.numberLiteral(), c.Input);
    EXPECT_EQ(r.Root.asNumber(), c.Expected) << c.Input;
    // -0.0 == 0.0 is true, so the comparison above cannot tell "-0" from "0"; the sign bit can.
    EXPECT_EQ(std::signbit(r.Root.asNumber()), std::signbit(c.Expected)) << c.Input;
  }
}

// With cut input a value counts as ended if a closing bracket or a following byte proves it. "123"
// might have been "1234", so it reports running out, while "123 " is accepted. Strings and
// literals are held to the same rule, even though a closing quote has been seen.
TEST(JsonParser, CutInputNeedsTheValueToEndWithCertainty) {
  const struct {
    std::string Input;
    bool Ok;
    bool RanOut;
  } cases[] = {
      {"{}", true, false},  // a closing bracket ends the value
      {R"({"url":"x"})", true, false},
      {"[1]", true, false},
      {"123 ", true, false},  // the blank ends the number
      {"\"a\" ", true, false},
      {"123", false, true},  // a number, string or literal at the cut could go on
      {"\"abc\"", false, true},
      {"true", false, true},
      {"null", false, true},
      {R"({"url":"x")", false, true},
      {"", false, true},
      {"   ", false, true},
      {R"({"url":x)", false, false},  // a syntax error before the cut stays one
  };
  for (const auto& c : cases) {
    // With the default argument the end of the text also ends a number, as the "1.50" row of the
    // first test shows; here it must not.
    const ParseResult r = parseFirstValue(c.Input, /*inputComplete=*/false);
    EXPECT_EQ(r.ok(), c.Ok) << c.Input << ": " << r.Error;
    EXPECT_EQ(r.RanOutOfInput, c.RanOut) << c.Input;
  }
}

// The innermost array is empty, so the depth equals the number of opening brackets: 2 gives [[]].
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is a number, which adds no level: 2 gives {"a":{"a":0}}.
std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += R"({"a":)";
  }
  text += "0";
  text += std::string(depth, '}');
  return text;
}

// The limit is inclusive: exactly maxDepth levels still parse, for arrays and objects alike.
TEST(JsonParser, AcceptsNestingUpToTheLimit) {
  for (const std::string& text : {nestedArrays(maxDepth), nestedObjects(maxDepth)}) {
    ParseResult r = parseFirstValue(text);
    ASSERT_TRUE(r.ok()) << r.Error;
    // Copy, compare, encode and destroy a tree of the largest depth without recursion.
    const Value copy = r.Root;
    EXPECT_TRUE(copy == r.Root);
    // The array text holds no blanks, so the compact form must match it byte for byte.
    if (text[0] == '[') {
      EXPECT_EQ(encodeCompact(copy), text);
    }
    // Replaces the deep tree while copy is still alive; copy itself goes at the end of the
    // iteration.
    r.Root = Value();
  }
}

// The limit counts arrays and objects together: one bracket before nestedObjects(maxDepth) is
// already too deep. The 100000 unclosed brackets show that depth is checked on the way in, as the
// fault reported is the depth and not the missing end.
TEST(JsonParser, RefusesNestingBeyondTheLimit) {
  const std::string cases[] = {
      nestedArrays(maxDepth + 1), nestedObjects(maxDepth + 1),   std::string(100000, '['),
      nestedArrays(100000),       "[" + nestedObjects(maxDepth),
  };
  for (const auto& text : cases) {
    const ParseResult r = parseFirstValue(text);
    EXPECT_EQ(r.Error, "exceeded max depth");
    EXPECT_FALSE(r.RanOutOfInput);
  }
}

// Two open arrays plus maxDepth - 2 closed ones reach the limit without passing it, so the error
// must come from the x after the comma, where a value is due.
TEST(JsonParser, FaultDeepInsideAPartialTreeIsReleasedSafely) {
  // A completed deep child inside open containers, then a syntax error.
  const std::string text = "[[" + nestedArrays(maxDepth - 2) + ",x";
  const ParseResult r = parseFirstValue(text);
  EXPECT_EQ(r.Error, "invalid character 'x' looking for beginning of value");
}

}  // namespace
}  // namespace engine::json
