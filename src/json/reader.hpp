#pragma once
// A pull reader over the first JSON value of a text: the decoder asks for the next token it
// expects and reads it straight into its own records, so no tree of the document is ever built.
// It follows exactly the input rules and fault texts of the tree parser (json/parser.hpp):
// only the first value is read, "EOF" for a text of white space, "unexpected EOF" for one that
// ends inside the value, "invalid character ..." for syntax faults, "exceeded max depth" beyond
// maxDepth open arrays and objects, and the rule for a text cut at a size limit.
//
// Every step returns false after a fault; the fault is kept (error(), ranOutOfInput()) and every
// later step fails too. Nothing here recurses: skipValue and writeCompact walk nested values
// with the reader's own stack of open containers.
#include "json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace engine::json {

/// A number token: its literal as written and its double (+-infinity beyond the double range).
struct NumberToken {
  std::string_view Literal;
  double Number = 0;
};

class Reader {
 public:
  /// `inputComplete` as for parseFirstValue: false when `text` is only the start of a longer
  /// input, so that a top-level scalar reaching the end of `text` counts as running out of it.
  Reader(std::string_view text, bool inputComplete);

  /// Starts the first value: false with the fault "EOF" when the text holds only white space.
  bool startRoot();
  /// After the first value has been read whole: applies the rule for a top-level scalar at the
  /// end of a cut input.
  bool finishRoot();
  /// After a decoder stopped part-way (its own fault): reads the rest of the first value,
  /// unchecked by any decoder, so that a syntax fault further on is still found.
  bool skipRest();

  /// The kind of the value at the cursor, told by its first byte; nothing is consumed. A byte
  /// that starts no value is a fault.
  bool peek(Value::Kind& kind);
  bool readNull();
  bool readBool(bool& out);
  bool readNumber(NumberToken& out);
  /// Appends the decoded bytes of the string at the cursor to `out`.
  bool readString(std::string& out);
  /// Consumes the '{' or '[' at the cursor.
  bool beginObject();
  bool beginArray();
  /// The next member of the innermost open object: true with its name in `name` (when given),
  /// the cursor then at its value; false at the object's end (consumed) or on a fault.
  bool nextMember(std::string* name);
  /// The next element of the innermost open array: true with the cursor at it; false at the
  /// array's end (consumed) or on a fault.
  bool nextItem();
  /// Reads the value at the cursor and drops it.
  bool skipValue();
  /// Reads the value at the cursor and appends it to `out` as encodeCompact writes it: objects
  /// with their members sorted by name, of a repeated name only the last, numbers from their
  /// double, strings escaped for HTML. Stops at the first number beyond the double range:
  /// returns false with `overflow` holding its literal and no fault of the reader's own.
  bool writeCompact(std::string& out, std::string& overflow);

  bool failed() const noexcept { return !Error.empty(); }
  const std::string& error() const noexcept { return Error; }
  bool ranOutOfInput() const noexcept { return RanOut; }
  /// The next byte to read.
  const char* cursor() const noexcept { return P; }
  /// Bytes of the text not read yet.
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(End - P); }

 private:
  struct Frame {
    bool IsObject;
    bool First;  // no member or element read yet
  };

  bool fail(std::string text);
  bool failChar(std::string_view context);
  bool failEof();
  void skipSpace();
  bool begin(bool isObject);
  // The string at the cursor, its decoded bytes handed to `sink` (see reader.cpp).
  template <class Sink>
  bool scanString(Sink& sink);
  template <class Sink>
  bool scanMember(Sink& nameSink);
  bool scanLiteral(std::string_view word);
  bool scanNumber(NumberToken& out);

  const char* P;
  const char* End;
  bool InputComplete;
  bool PendingValue = false;  // a value is expected at the cursor
  bool RootIsScalar = false;
  bool RanOut = false;
  std::string Error;
  std::vector<Frame> Frames;
};

}  // namespace engine::json
