// A hand-written parser instead of Boost.JSON's basic_parser. The input rules of the engine are
// easier to state here than to bend a general parser into:
//  - only the first value is read and the parser must stop at its last byte, even where the next
//    byte is not valid JSON; a top-level scalar at the end of a body cut at the size limit must be
//    told apart from a complete one;
//  - "EOF" (nothing but white space) and "unexpected EOF" (input ends inside the value) are
//    distinct results;
//  - a \u escape of a lone surrogate reads as U+FFFD, which the 1.81 parser refuses as an error;
//  - the nesting limit is 10000, checked without recursion.
// The parser is one loop over an explicit stack of open containers; strings and numbers are
// copied from the input once, in runs.
#include "json/parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <utility>
#include <vector>

namespace engine::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes copied into a string as they are: everything but the quote, the backslash and controls.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= 0x20 && c != '"' && c != '\\';
  }
  return table;
}
constexpr std::array<bool, 256> plainStringByte = makePlainTable();

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Four hex digits at `p` (which has at least four bytes), or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(p[i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The offending byte in an error text: 'x', '\n', '\x01', '\u0080' or the character U+00XX.
std::string quoteChar(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  std::string text = "'";
  if (c < 0x20 || c == 0x7F) {
    text += "\\x";
    text += hex[c >> 4];
    text += hex[c & 0xF];
  } else if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0xA1 || c == 0xAD) {
    text += "\\u00";
    text += hex[c >> 4];
    text += hex[c & 0xF];
  } else {
    appendUtf8(text, c);
  }
  text += '\'';
  return text;
}

// Nearest double of a literal that std::from_chars reported out of range: strtod gives
// +-HUGE_VAL for overflow and the correctly rounded tiny value (possibly 0) for underflow.
double parseOutOfRange(const char* begin, const char* end) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string literal(begin, end);
  return strtod_l(literal.c_str(), nullptr, cLocale);
}

class Parser {
 public:
  Parser(std::string_view text, bool inputComplete)
      : Begin(text.data()), P(text.data()), End(text.data() + text.size()),
        InputComplete(inputComplete) {}

  ParseResult run();

 private:
  struct Frame {
    Value Container;
    std::string Key;  // objects: name of the member whose value is being read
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
  bool parseLiteral(std::string_view word, Value value, Value& out);
  // Reads `"name":` of an object member into the top frame, leaving P at the value.
  bool parseMemberName();

  const char* Begin;
  const char* P;
  const char* End;
  bool InputComplete;
  std::string Error;
  bool RanOut = false;
  std::vector<Frame> Stack;
};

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
      const int low = (cp < 0xDC00 && End - P >= 6 && P[0] == '\\' && P[1] == 'u') ? hex4(P + 2) : -1;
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
  out = Value::number(value, std::string(start, P));
  return true;
}

bool Parser::parseLiteral(std::string_view word, Value value, Value& out) {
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
  out = std::move(value);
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
  std::string& key = Stack.back().Key;
  key.clear();
  if (!parseString(key)) {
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
  ParseResult result;
  skipSpace();
  if (P == End) {
    result.Error = "EOF";
    result.RanOutOfInput = true;
    return result;
  }
  Value done;  // the value just completed
  for (;;) {
    // Expecting the start of a value.
    skipSpace();
    if (P == End) {
      failEof();
      break;
    }
    bool ok = true;
    bool haveValue = true;
    switch (*P) {
      case '{':
      case '[': {
        if (Stack.size() >= maxDepth) {
          ok = fail("exceeded max depth");
          break;
        }
        const bool isObject = *P == '{';
        ++P;
        Stack.push_back(Frame{isObject ? Value::object({}) : Value::array({}), {}});
        skipSpace();
        if (P == End) {
          ok = failEof();
          break;
        }
        if (*P == (isObject ? '}' : ']')) {
          ++P;
          done = std::move(Stack.back().Container);
          Stack.pop_back();
          break;
        }
        haveValue = false;
        if (isObject) {
          ok = parseMemberName();
        }
        break;
      }
      case '"': {
        std::string text;
        ok = parseString(text);
        done = Value::string(std::move(text));
        break;
      }
      case 't':
        ok = parseLiteral("true", Value::boolean(true), done);
        break;
      case 'f':
        ok = parseLiteral("false", Value::boolean(false), done);
        break;
      case 'n':
        ok = parseLiteral("null", Value(), done);
        break;
      default:
        if (*P == '-' || isDigit(*P)) {
          ok = parseNumber(done);
        } else {
          ok = failChar("looking for beginning of value");
        }
        break;
    }
    if (!ok) {
      break;
    }
    if (!haveValue) {
      continue;  // a container was opened; read its first element
    }
    // Hand completed values to their containers; close containers that end here.
    bool expectValue = false;
    while (!Stack.empty()) {
      Frame& top = Stack.back();
      const bool isObject = top.Container.kind() == Value::Kind::Object;
      if (isObject) {
        top.Container.members().push_back(Member{std::move(top.Key), std::move(done)});
      } else {
        top.Container.items().push_back(std::move(done));
      }
      skipSpace();
      if (P == End) {
        ok = failEof();
        break;
      }
      if (*P == ',') {
        ++P;
        ok = isObject ? parseMemberName() : true;
        expectValue = true;
        break;
      }
      if (*P == (isObject ? '}' : ']')) {
        ++P;
        done = std::move(top.Container);
        Stack.pop_back();
        continue;
      }
      ok = failChar(isObject ? "after object key:value pair" : "after array element");
      break;
    }
    if (!ok) {
      break;
    }
    if (expectValue) {
      continue;
    }
    // The first value is complete. A scalar that reaches the end of a cut input could go on.
    const Value::Kind kind = done.kind();
    if (!InputComplete && P == End && kind != Value::Kind::Array && kind != Value::Kind::Object) {
      failEof();
      break;
    }
    result.Root = std::move(done);
    result.End = static_cast<std::size_t>(P - Begin);
    return result;
  }
  result.Error = std::move(Error);
  result.RanOutOfInput = RanOut;
  return result;
}

}  // namespace

ParseResult parseFirstValue(std::string_view text, bool inputComplete) {
  return Parser(text, inputComplete).run();
}

}  // namespace engine::json
