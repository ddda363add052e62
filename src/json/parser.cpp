// A hand-written parser instead of Boost.JSON's basic_parser. The input rules of the engine are
// easier to state here than to bend a general parser into:
//  - only the first value is read and the parser must stop at its last byte, even where the next
//    byte is not valid JSON; a top-level scalar at the end of a body cut at the size limit must be
//    told apart from a complete one;
//  - "EOF" (nothing but white space) and "unexpected EOF" (input ends inside the value) are
//    distinct results;
//  - a \u escape of a lone surrogate reads as U+FFFD, which the 1.81 parser refuses as an error;
//  - the nesting limit is 10000, checked without recursion.
// The parser is one loop over an explicit stack of open containers. Scalars are built in their
// final place; the elements of open containers wait on two scratch stacks and move into exactly
// sized vectors when their container closes. String bytes are copied from the input once, in runs.
#include "json/parser.hpp"

#include "base/hex.hpp"
#include "json/lex.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <locale.h>

namespace engine::json {
namespace {

using lex::appendUtf8;
using lex::hex4;
using lex::isDigit;
using lex::isSpace;
using lex::parseOutOfRange;
using lex::plainStringByte;
using lex::quoteChar;

class Parser {
 public:
  Parser(std::string_view text, bool inputComplete)
      : Begin(text.data()),
        P(text.data()),
        End(text.data() + text.size()),
        InputComplete(inputComplete) {}

  ParseResult run();

 private:
  // An open array or object. Its finished elements wait on a scratch stack shared by all open
  // containers, from `Base` on, and move into an exactly sized vector when it closes.
  struct Frame {
    bool IsObject;
    std::size_t Base;
  };

  // Each returns false after recording the fault.
  bool fail(std::string text) {
    Error = std::move(text);
    return false;
  }
  bool failChar(std::string_view context) {
    return fail("invalid character " + quoteChar(static_cast<unsigned char>(*P)) + " " +
                std::string(context));
  }
  bool failEof() {
    RanOut = true;
    return fail("unexpected EOF");
  }

  void skipSpace() {
    while (P < End && isSpace(*P)) {
      ++P;
    }
  }

  bool parseString(std::string& out);
  bool parseNumber(Value& out);
  bool parseLiteral(std::string_view word);
  // Reads `"name":` of an object member as a new pending member, leaving P at the value.
  bool parseMemberName();

  // Where the next value goes: the root, the pending member of the innermost object, or a new
  // element of the innermost array. Valid until the next container opens.
  Value& nextSlot() {
    if (Stack.empty()) {
      return Result.Root;
    }
    if (Stack.back().IsObject) {
      return Members.back().Val;
    }
    return Items.emplace_back();
  }
  // Closes the innermost container and puts it in its slot.
  void close();

  const char* Begin;
  const char* P;
  const char* End;
  bool InputComplete;
  std::string Error;
  bool RanOut = false;
  ParseResult Result;

  std::vector<Frame> Stack;
  std::vector<Value> Items;     // elements of the open arrays
  std::vector<Member> Members;  // members of the open objects; the last one's value may be pending
};

void Parser::close() {
  const Frame frame = Stack.back();
  Stack.pop_back();
  Value container;
  if (frame.IsObject) {
    const auto first = Members.begin() + static_cast<std::ptrdiff_t>(frame.Base);
    container = Value::object(std::vector<Member>(std::make_move_iterator(first),
                                                  std::make_move_iterator(Members.end())));
    Members.erase(first, Members.end());
  } else {
    const auto first = Items.begin() + static_cast<std::ptrdiff_t>(frame.Base);
    container = Value::array(
        std::vector<Value>(std::make_move_iterator(first), std::make_move_iterator(Items.end())));
    Items.erase(first, Items.end());
  }
  nextSlot() = std::move(container);
}

bool Parser::parseString(std::string& out) {
  ++P;  // opening quote
  for (;;) {
    const char* run = P;
    while (P < End && plainStringByte[static_cast<unsigned char>(*P)]) {
      ++P;
    }
    out.append(run, P);
    if (P == End) {
      return failEof();
    }
    if (*P == '"') {
      ++P;
      return true;
    }
    if (*P != '\\') {
      return failChar("in string literal");
    }
    ++P;
    if (P == End) {
      return failEof();
    }
    switch (*P) {
      case '"':
      case '\\':
      case '/':
        out.push_back(*P);
        ++P;
        continue;
      case 'b':
        out.push_back('\b');
        ++P;
        continue;
      case 'f':
        out.push_back('\f');
        ++P;
        continue;
      case 'n':
        out.push_back('\n');
        ++P;
        continue;
      case 'r':
        out.push_back('\r');
        ++P;
        continue;
      case 't':
        out.push_back('\t');
        ++P;
        continue;
      case 'u':
        break;
      default:
        return failChar("in string escape code");
    }
    ++P;  // 'u'
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i, ++P) {
      if (P == End) {
        return failEof();
      }
      const int digit = hexValue(*P);
      if (digit < 0) {
        return failChar("in \\u hexadecimal character escape");
      }
      cp = cp * 16 + static_cast<std::uint32_t>(digit);
    }
    if (cp >= 0xD800 && cp < 0xE000) {
      // A high surrogate followed by an escaped low one is one code point; any other surrogate
      // is U+FFFD, and an escape after it that does not complete a pair is read on its own.
      const int low =
          (cp < 0xDC00 && End - P >= 6 && P[0] == '\\' && P[1] == 'u') ? hex4(P + 2) : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        P += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    appendUtf8(out, cp);
  }
}

bool Parser::parseNumber(Value& out) {
  const char* start = P;
  if (*P == '-') {
    ++P;
    if (P == End) {
      return failEof();
    }
  }
  if (*P == '0') {
    ++P;
  } else if (*P >= '1' && *P <= '9') {
    while (P < End && isDigit(*P)) {
      ++P;
    }
  } else {
    return failChar("in numeric literal");
  }
  if (P < End && *P == '.') {
    ++P;
    if (P == End) {
      return failEof();
    }
    if (!isDigit(*P)) {
      return failChar("after decimal point in numeric literal");
    }
    while (P < End && isDigit(*P)) {
      ++P;
    }
  }
  if (P < End && (*P == 'e' || *P == 'E')) {
    ++P;
    if (P < End && (*P == '+' || *P == '-')) {
      ++P;
    }
    if (P == End) {
      return failEof();
    }
    if (!isDigit(*P)) {
      return failChar("in exponent of numeric literal");
    }
    while (P < End && isDigit(*P)) {
      ++P;
    }
  }
  double value = 0;
  const auto result = std::from_chars(start, P, value);
  if (result.ec == std::errc::result_out_of_range) {
    value = parseOutOfRange(start, P);
  }
  out.setNumber(value, std::string_view(start, static_cast<std::size_t>(P - start)));
  return true;
}

bool Parser::parseLiteral(std::string_view word) {
  // The first letter has been matched by the caller.
  for (std::size_t i = 1; i < word.size(); ++i) {
    ++P;
    if (P == End) {
      return failEof();
    }
    if (*P != word[i]) {
      return failChar("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  ++P;
  return true;
}

bool Parser::parseMemberName() {
  skipSpace();
  if (P == End) {
    return failEof();
  }
  if (*P != '"') {
    return failChar("looking for beginning of object key string");
  }
  Members.emplace_back();
  if (!parseString(Members.back().Name)) {
    return false;
  }
  skipSpace();
  if (P == End) {
    return failEof();
  }
  if (*P != ':') {
    return failChar("after object key");
  }
  ++P;
  return true;
}

ParseResult Parser::run() {
  Stack.reserve(16);
  Items.reserve(16);
  Members.reserve(16);
  skipSpace();
  if (P == End) {
    Result.Error = "EOF";
    Result.RanOutOfInput = true;
    return std::move(Result);
  }
  bool ok = true;
  for (;;) {
    // Expecting the start of a value.
    skipSpace();
    if (P == End) {
      ok = failEof();
      break;
    }
    const char c = *P;
    if (c == '{' || c == '[') {
      if (Stack.size() >= maxDepth) {
        ok = fail("exceeded max depth");
        break;
      }
      const bool isObject = c == '{';
      ++P;
      Stack.push_back(Frame{isObject, isObject ? Members.size() : Items.size()});
      skipSpace();
      if (P == End) {
        ok = failEof();
        break;
      }
      if (*P != (isObject ? '}' : ']')) {
        if (isObject && !parseMemberName()) {
          ok = false;
          break;
        }
        continue;  // read the first element
      }
      ++P;
      close();
    } else {
      Value& slot = nextSlot();
      switch (c) {
        case '"':
          ok = parseString(slot.setString());
          break;
        case 't':
          ok = parseLiteral("true");
          slot.setBool(true);
          break;
        case 'f':
          ok = parseLiteral("false");
          slot.setBool(false);
          break;
        case 'n':
          ok = parseLiteral("null");
          break;
        default:
          ok = (c == '-' || isDigit(c)) ? parseNumber(slot)
                                        : failChar("looking for beginning of value");
          break;
      }
      if (!ok) {
        break;
      }
    }
    // A value is complete: go on to the next element, or close the containers that end here.
    bool expectValue = false;
    while (ok && !Stack.empty()) {
      const bool isObject = Stack.back().IsObject;
      skipSpace();
      if (P == End) {
        ok = failEof();
      } else if (*P == ',') {
        ++P;
        ok = !isObject || parseMemberName();
        expectValue = true;
        break;
      } else if (*P == (isObject ? '}' : ']')) {
        ++P;
        close();
      } else {
        ok = failChar(isObject ? "after object key:value pair" : "after array element");
      }
    }
    if (!ok || expectValue) {
      if (!ok) {
        break;
      }
      continue;
    }
    // The first value is complete. A scalar that reaches the end of a cut input could go on.
    const Value::Kind kind = Result.Root.kind();
    if (!InputComplete && P == End && kind != Value::Kind::Array && kind != Value::Kind::Object) {
      ok = failEof();
      break;
    }
    Result.End = static_cast<std::size_t>(P - Begin);
    return std::move(Result);
  }
  Result.Root = Value();
  Result.Error = std::move(Error);
  Result.RanOutOfInput = RanOut;
  return std::move(Result);
}

}  // namespace

ParseResult parseFirstValue(std::string_view text, bool inputComplete) {
  return Parser(text, inputComplete).run();
}

}  // namespace engine::json
