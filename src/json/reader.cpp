// The pull reader mirrors the tree parser (json/parser.cpp) step by step, fault for fault: the
// same checks in the same order, so both read any text to the same outcome. The fuzz targets
// compare the two.
#include "json/reader.hpp"

#include "base/hex.hpp"
#include "json/lex.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

namespace engine::json {
namespace {

// Where decoded string bytes go.
struct DropSink {
  void append(const char*, const char*) {}
  void pushBack(char) {}
};

struct StringSink {
  std::string& Out;
  void append(const char* b, const char* e) { Out.append(b, e); }
  void pushBack(char c) { Out.push_back(c); }
};

// Escapes the decoded bytes into compact JSON as they come, in pieces of a bounded size, so a
// large string is never held decoded and escaped at once.
class EscapeSink {
 public:
  explicit EscapeSink(std::string& out) : Out(out) {}
  void append(const char* b, const char* e) {
    while (b != e) {
      const std::size_t n = std::min(static_cast<std::size_t>(e - b), PieceBytes - Piece.size());
      Piece.append(b, n);
      b += n;
      if (Piece.size() == PieceBytes) {
        flush();
      }
    }
  }
  void pushBack(char c) {
    Piece.push_back(c);
    if (Piece.size() == PieceBytes) {
      flush();
    }
  }
  void finish() {
    flush();
    Escaper.finish(Out);
  }

 private:
  static constexpr std::size_t PieceBytes = 64 * 1024;
  void flush() {
    Escaper.add(Out, Piece);
    Piece.clear();
  }
  std::string& Out;
  std::string Piece;
  StringEscaper Escaper{Escaping::Html};
};

// Reads the bytes of a name as the compact output wrote it (a quoted, escaped JSON string), one
// decoded byte at a time: names are ordered by what a reader of the output sees.
class WrittenName {
 public:
  explicit WrittenName(const char* quote) : P(quote + 1) {}
  // The next byte, or -1 at the closing quote.
  int next() {
    if (Index < Count) {
      return static_cast<unsigned char>(Buf[Index++]);
    }
    if (*P == '"') {
      return -1;
    }
    if (*P != '\\') {
      return static_cast<unsigned char>(*P++);
    }
    const char c = P[1];
    P += 2;
    switch (c) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'u': {
        const int cp = lex::hex4(P);
        P += 4;
        std::string bytes;
        lex::appendUtf8(bytes, static_cast<std::uint32_t>(cp));
        Count = bytes.size();
        std::memcpy(Buf, bytes.data(), Count);
        Index = 1;
        return static_cast<unsigned char>(Buf[0]);
      }
      default:
        return static_cast<unsigned char>(c);  // '"', '\\'
    }
  }

 private:
  const char* P;
  char Buf[4] = {};
  std::size_t Count = 0;
  std::size_t Index = 0;
};

// True for an integer literal of at most 15 digits: its double is exact, and the shortest form
// of that double is the literal itself ("-0" included), so it is written as it is.
bool isPlainInteger(std::string_view literal) {
  const std::size_t digits = literal.size() - (literal.front() == '-' ? 1 : 0);
  return digits <= 15 && literal.find_first_of(".eE") == std::string_view::npos;
}

int compareWrittenNames(const char* a, const char* b) {
  WrittenName x(a);
  WrittenName y(b);
  for (;;) {
    const int cx = x.next();
    const int cy = y.next();
    if (cx != cy) {
      return cx < cy ? -1 : 1;
    }
    if (cx < 0) {
      return 0;
    }
  }
}

// An object being written compactly: its members were appended from Start on, each as
// "name":value with no separator, Members[i] the offset of the i-th one's opening quote.
struct OpenObject {
  std::size_t Start;
  std::vector<std::size_t> Members;
};

// Objects of more members than this are put in order through a copy of their text; up to it, in
// place by rotations, which needs no memory beyond the text (a few large members: the usual shape
// of a large body).
constexpr std::size_t maxRotatedMembers = 64;

// Work lists of closeObject, kept for the whole of one writeCompact so that closing each object
// does not allocate them anew.
struct SortScratch {
  std::vector<std::size_t> Order;
  std::vector<std::size_t> Kept;
  std::vector<std::size_t> Lengths;
  std::vector<std::size_t> At;
};

// Inserts commas between the `lengths.size()` members that lie one after another from `start`
// to the end of `out`, from the back, and closes the object.
void separateMembers(std::string& out, const std::vector<std::size_t>& lengths) {
  const std::size_t separators = lengths.empty() ? 0 : lengths.size() - 1;
  std::size_t end = out.size();
  out.resize(end + separators + 1);
  out.back() = '}';
  for (std::size_t k = lengths.size(); k-- > 1;) {
    const std::size_t len = lengths[k];
    const std::size_t from = end - len;
    std::memmove(out.data() + from + k, out.data() + from, len);
    out[from + k - 1] = ',';
    end = from;
  }
}

// Puts the members of `object` (the text from object.Start to the end of `out`) in write order,
// separated by commas, and closes the object.
void closeObject(std::string& out, const OpenObject& object, SortScratch& scratch) {
  const std::vector<std::size_t>& starts = object.Members;
  const std::size_t m = starts.size();
  std::vector<std::size_t>& lengths = scratch.Lengths;
  lengths.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    lengths[i] = (i + 1 < m ? starts[i + 1] : out.size()) - starts[i];
  }
  const char* text = out.data();
  bool inOrder = true;  // names strictly rising: nothing to sort, nothing repeated
  for (std::size_t i = 0; inOrder && i + 1 < m; ++i) {
    inOrder = compareWrittenNames(text + starts[i], text + starts[i + 1]) < 0;
  }
  if (inOrder) {
    separateMembers(out, lengths);
    return;
  }
  std::vector<std::size_t>& order = scratch.Order;
  order.resize(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compareWrittenNames(text + starts[a], text + starts[b]) < 0;
  });
  std::vector<std::size_t>& kept = scratch.Kept;  // of members sharing a name, the last one
  kept.clear();
  for (std::size_t i = 0; i < m; ++i) {
    if (i + 1 < m &&
        compareWrittenNames(text + starts[order[i]], text + starts[order[i + 1]]) == 0) {
      continue;
    }
    kept.push_back(order[i]);
  }
  if (m > maxRotatedMembers) {
    std::string sorted;
    sorted.reserve(out.size() - object.Start);
    for (const std::size_t i : kept) {
      sorted.append(out, starts[i], lengths[i]);
    }
    out.resize(object.Start);
    out += sorted;
  } else {
    // Each kept member in turn is rotated to the front of what is not placed yet; the members it
    // passes move back by its length.
    std::vector<std::size_t>& at = scratch.At;
    at.assign(starts.begin(), starts.end());
    std::size_t cursor = object.Start;
    for (const std::size_t i : kept) {
      std::rotate(out.begin() + static_cast<std::ptrdiff_t>(cursor),
                  out.begin() + static_cast<std::ptrdiff_t>(at[i]),
                  out.begin() + static_cast<std::ptrdiff_t>(at[i] + lengths[i]));
      for (std::size_t j = 0; j < m; ++j) {
        if (at[j] >= cursor && at[j] < at[i]) {
          at[j] += lengths[i];
        }
      }
      at[i] = cursor;
      cursor += lengths[i];
    }
    out.resize(cursor);  // members dropped for a later one of the same name were moved here
  }
  std::vector<std::size_t>& keptLengths = scratch.Order;  // the order is not needed any more
  keptLengths.clear();
  for (const std::size_t i : kept) {
    keptLengths.push_back(lengths[i]);
  }
  separateMembers(out, keptLengths);
}

}  // namespace

Reader::Reader(std::string_view text, bool inputComplete)
    : P(text.data()), End(text.data() + text.size()), InputComplete(inputComplete) {}

bool Reader::fail(std::string text) {
  if (Error.empty()) {
    Error = std::move(text);
  }
  return false;
}

bool Reader::failChar(std::string_view context) {
  return fail("invalid character " + lex::quoteChar(static_cast<unsigned char>(*P)) + " " +
              std::string(context));
}

bool Reader::failEof() {
  RanOut = true;
  return fail("unexpected EOF");
}

void Reader::skipSpace() {
  while (P < End && lex::isSpace(*P)) {
    ++P;
  }
}

bool Reader::startRoot() {
  skipSpace();
  if (P == End) {
    RanOut = true;
    return fail("EOF");
  }
  PendingValue = true;
  return true;
}

bool Reader::finishRoot() {
  if (failed()) {
    return false;
  }
  if (!InputComplete && P == End && RootIsScalar) {
    return failEof();
  }
  return true;
}

bool Reader::skipRest() {
  if (PendingValue && !skipValue()) {
    return false;
  }
  while (!failed() && !Frames.empty()) {
    const bool more = Frames.back().IsObject ? nextMember(nullptr) : nextItem();
    if (more && !skipValue()) {
      return false;
    }
  }
  return !failed();
}

bool Reader::peek(Value::Kind& kind) {
  if (failed()) {
    return false;
  }
  skipSpace();
  if (P == End) {
    return failEof();
  }
  switch (*P) {
    case '{':
      kind = Value::Kind::Object;
      break;
    case '[':
      kind = Value::Kind::Array;
      break;
    case '"':
      kind = Value::Kind::String;
      break;
    case 't':
    case 'f':
      kind = Value::Kind::Bool;
      break;
    case 'n':
      kind = Value::Kind::Null;
      break;
    default:
      if (*P != '-' && !lex::isDigit(*P)) {
        return failChar("looking for beginning of value");
      }
      kind = Value::Kind::Number;
      break;
  }
  if (Frames.empty()) {
    RootIsScalar = kind != Value::Kind::Object && kind != Value::Kind::Array;
  }
  return true;
}

bool Reader::scanLiteral(std::string_view word) {
  // The first letter was told by peek().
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
  PendingValue = false;
  return true;
}

bool Reader::readNull() {
  Value::Kind kind{};
  if (!peek(kind)) {
    return false;
  }
  return scanLiteral("null");
}

bool Reader::readBool(bool& out) {
  Value::Kind kind{};
  if (!peek(kind)) {
    return false;
  }
  out = *P == 't';
  return scanLiteral(out ? "true" : "false");
}

bool Reader::scanNumber(NumberToken& out) {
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
    while (P < End && lex::isDigit(*P)) {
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
    if (!lex::isDigit(*P)) {
      return failChar("after decimal point in numeric literal");
    }
    while (P < End && lex::isDigit(*P)) {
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
    if (!lex::isDigit(*P)) {
      return failChar("in exponent of numeric literal");
    }
    while (P < End && lex::isDigit(*P)) {
      ++P;
    }
  }
  out.Literal = std::string_view(start, static_cast<std::size_t>(P - start));
  out.Number = 0;
  PendingValue = false;
  return true;
}

bool Reader::readNumber(NumberToken& out) {
  Value::Kind kind{};
  if (!peek(kind)) {
    return false;
  }
  if (!scanNumber(out)) {
    return false;
  }
  out.Number = lex::numberValue(out.Literal.data(), out.Literal.data() + out.Literal.size());
  return true;
}

template <class Sink>
bool Reader::scanString(Sink& sink) {
  ++P;  // opening quote
  for (;;) {
    const char* run = P;
    while (P < End && lex::plainStringByte[static_cast<unsigned char>(*P)]) {
      ++P;
    }
    sink.append(run, P);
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
        sink.pushBack(*P);
        ++P;
        continue;
      case 'b':
        sink.pushBack('\b');
        ++P;
        continue;
      case 'f':
        sink.pushBack('\f');
        ++P;
        continue;
      case 'n':
        sink.pushBack('\n');
        ++P;
        continue;
      case 'r':
        sink.pushBack('\r');
        ++P;
        continue;
      case 't':
        sink.pushBack('\t');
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
      const int low =
          (cp < 0xDC00 && End - P >= 6 && P[0] == '\\' && P[1] == 'u') ? lex::hex4(P + 2) : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        P += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    std::string bytes;
    lex::appendUtf8(bytes, cp);
    sink.append(bytes.data(), bytes.data() + bytes.size());
  }
}

bool Reader::readString(std::string& out) {
  Value::Kind kind{};
  if (!peek(kind)) {
    return false;
  }
  StringSink sink{out};
  if (!scanString(sink)) {
    return false;
  }
  PendingValue = false;
  return true;
}

bool Reader::begin(bool isObject) {
  Value::Kind kind{};
  if (!peek(kind)) {
    return false;
  }
  if (Frames.size() >= maxDepth) {
    return fail("exceeded max depth");
  }
  ++P;
  Frames.push_back(Frame{isObject, true});
  PendingValue = false;
  return true;
}

bool Reader::beginObject() {
  return begin(true);
}

bool Reader::beginArray() {
  return begin(false);
}

template <class Sink>
bool Reader::scanMember(Sink& nameSink) {
  if (failed()) {
    return false;
  }
  Frame& frame = Frames.back();
  skipSpace();
  if (P == End) {
    return failEof();
  }
  if (frame.First) {
    frame.First = false;
    if (*P == '}') {
      ++P;
      Frames.pop_back();
      return false;
    }
  } else if (*P == ',') {
    ++P;
    skipSpace();
    if (P == End) {
      return failEof();
    }
  } else if (*P == '}') {
    ++P;
    Frames.pop_back();
    return false;
  } else {
    return failChar("after object key:value pair");
  }
  if (*P != '"') {
    return failChar("looking for beginning of object key string");
  }
  if (!scanString(nameSink)) {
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
  PendingValue = true;
  return true;
}

bool Reader::nextMember(std::string* name) {
  if (name == nullptr) {
    DropSink sink;
    return scanMember(sink);
  }
  name->clear();
  StringSink sink{*name};
  return scanMember(sink);
}

bool Reader::nextItem() {
  if (failed()) {
    return false;
  }
  Frame& frame = Frames.back();
  skipSpace();
  if (P == End) {
    return failEof();
  }
  if (frame.First) {
    frame.First = false;
    if (*P == ']') {
      ++P;
      Frames.pop_back();
      return false;
    }
  } else if (*P == ',') {
    ++P;
  } else if (*P == ']') {
    ++P;
    Frames.pop_back();
    return false;
  } else {
    return failChar("after array element");
  }
  PendingValue = true;
  return true;
}

bool Reader::skipValue() {
  const std::size_t base = Frames.size();
  do {
    Value::Kind kind{};
    if (!peek(kind)) {
      return false;
    }
    bool ok = true;
    switch (kind) {
      case Value::Kind::Object:
      case Value::Kind::Array:
        ok = begin(kind == Value::Kind::Object);
        break;
      case Value::Kind::String: {
        DropSink sink;
        ok = scanString(sink);
        PendingValue = false;
        break;
      }
      case Value::Kind::Number: {
        NumberToken number;
        ok = scanNumber(number);
        break;
      }
      case Value::Kind::Bool:
        ok = scanLiteral(*P == 't' ? "true" : "false");
        break;
      case Value::Kind::Null:
        ok = scanLiteral("null");
        break;
    }
    if (!ok) {
      return false;
    }
    while (Frames.size() > base) {
      const bool more = Frames.back().IsObject ? nextMember(nullptr) : nextItem();
      if (failed()) {
        return false;
      }
      if (more) {
        break;
      }
    }
  } while (Frames.size() > base);
  return true;
}

bool Reader::writeCompact(std::string& out, std::string& overflow) {
  const std::size_t base = Frames.size();
  std::vector<OpenObject> objects;
  SortScratch scratch;
  do {
    Value::Kind kind{};
    if (!peek(kind)) {
      return false;
    }
    bool ok = true;
    switch (kind) {
      case Value::Kind::Object:
        ok = begin(true);
        out.push_back('{');
        objects.push_back(OpenObject{out.size(), {}});
        break;
      case Value::Kind::Array:
        ok = begin(false);
        out.push_back('[');
        break;
      case Value::Kind::String: {
        out.push_back('"');
        EscapeSink sink(out);
        ok = scanString(sink);
        sink.finish();
        out.push_back('"');
        PendingValue = false;
        break;
      }
      case Value::Kind::Number: {
        NumberToken number;
        ok = scanNumber(number);
        if (!ok) {
          return false;
        }
        if (isPlainInteger(number.Literal)) {
          out.append(number.Literal);  // what appendDouble writes for it
          break;
        }
        number.Number =
            lex::numberValue(number.Literal.data(), number.Literal.data() + number.Literal.size());
        if (!std::isfinite(number.Number)) {
          overflow.assign(number.Literal);
          return false;
        }
        appendDouble(out, number.Number);
        break;
      }
      case Value::Kind::Bool: {
        const bool value = *P == 't';
        ok = scanLiteral(value ? "true" : "false");
        out.append(value ? "true" : "false");
        break;
      }
      case Value::Kind::Null:
        ok = scanLiteral("null");
        out.append("null");
        break;
    }
    if (!ok) {
      return false;
    }
    while (Frames.size() > base) {
      if (Frames.back().IsObject) {
        const std::size_t memberStart = out.size();
        out.push_back('"');
        EscapeSink sink(out);
        const bool more = scanMember(sink);
        if (failed()) {
          return false;
        }
        if (more) {
          sink.finish();
          out.append("\":");
          objects.back().Members.push_back(memberStart);
          break;
        }
        out.resize(memberStart);
        closeObject(out, objects.back(), scratch);
        objects.pop_back();
      } else {
        const bool more = nextItem();
        if (failed()) {
          return false;
        }
        if (more) {
          if (out.back() != '[') {
            out.push_back(',');
          }
          break;
        }
        out.push_back(']');
      }
    }
  } while (Frames.size() > base);
  return true;
}

}  // namespace engine::json
