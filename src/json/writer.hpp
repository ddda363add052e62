#pragma once
// The engine's JSON encoder: compact output, no white space between tokens.
//
// Rules (byte for byte, they are part of the engine's wire format):
//  - inside strings: \" and \\; \b \f \n \r \t; other bytes below 0x20 as \u00xx (lower-case hex);
//    with Escaping::Html also '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
//    \u2029; each byte that is not part of a valid UTF-8 sequence as \ufffd; everything else as is.
//  - integers in plain decimal; doubles in the shortest form that reads back to the same value,
//    in exponent form (1e-7, 1e+21) when |x| < 1e-6 or |x| >= 1e21 (x != 0).
// The writer does not add a trailing newline; HTTP answer bodies add one themselves.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::json {

/// Which characters beyond the JSON minimum are escaped inside strings.
enum class Escaping {
  Html,  ///< '<', '>', '&' escaped: every JSON answer, message and re-written body.
  Log,   ///< '<', '>', '&' kept as they are: the log lines.
};

/// Appends `text` to `out` as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view text, Escaping escaping = Escaping::Html);

/// Escapes a string that arrives in pieces: the text written equals appendString's for the whole
/// string, without the quotes. The bytes at the end of a piece that start a UTF-8 sequence still
/// incomplete (at most three) wait for the next piece.
class StringEscaper {
 public:
  explicit StringEscaper(Escaping escaping = Escaping::Html) : Esc(escaping) {}

  /// Appends the escaped text of `piece` (and of the bytes held back from the last one).
  void add(std::string& out, std::string_view piece);
  /// Appends what is still held back; the string is then complete.
  void finish(std::string& out);
  /// Bytes held back for the next piece.
  std::size_t held() const noexcept { return HeldSize; }

 private:
  Escaping Esc;
  char Held[3] = {};
  std::size_t HeldSize = 0;
};

/// Bytes that appendString writes for `text`, quotes included.
std::size_t escapedSize(std::string_view text, Escaping escaping = Escaping::Html);

/// `text` as a reader of appendString's output sees it: each byte that is not part of a valid
/// UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUTF8(std::string_view text);

/// `json` (JSON text as the Writer wrote it) with every byte outside printable ASCII written as a
/// \u escape, so that the text can travel where only printable ASCII may (an HTTP header value)
/// and still reads back to the same value: a UTF-8 character as its code point in small hex
/// letters (beyond U+FFFF as a surrogate pair), a control byte or DEL as \u00xx, a byte that is
/// not part of a valid UTF-8 sequence as \ufffd. Such bytes only occur inside strings of the
/// writer's output, where the escapes mean the same. Printable ASCII is copied as it is.
std::string asciiOnlyJSON(std::string_view json);

/// Appends a double in the shortest round-trip form (see the rules above). NaN and infinities
/// cannot be written as JSON; they are written as null.
void appendDouble(std::string& out, double value);

/// Streaming writer over a std::string. Commas and colons are inserted by the writer; the caller
/// only states the structure. Misuse (closing what is not open, a key after a key) is a
/// programming error and ends the process (ENGINE_ASSERT).
class Writer {
 public:
  explicit Writer(std::string& out, Escaping escaping = Escaping::Html);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  /// Writes the member name of the next value inside an object.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  /// Inserts already-encoded JSON text as one value.
  void raw(std::string_view json);

  std::string& out() { return Out; }

 private:
  void beforeValue();

  std::string& Out;
  Escaping Esc;
  std::vector<bool> First;  // one entry per open object/array: no member written yet
  bool AfterKey = false;
};

}  // namespace engine::json
