#include "json/writer.hpp"

#include "base/assert.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace engine::json {
namespace {

// Byte classes inside strings: copied as they are, escaped ASCII, or the lead of a multi-byte
// sequence that has to be checked.
enum ByteClass : std::uint8_t { Plain = 0, EscapeAscii = 1, NonAscii = 2 };

constexpr std::array<std::uint8_t, 256> makeClassTable(bool escapeHtml) {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      table[c] = EscapeAscii;
    } else if (escapeHtml && (c == '<' || c == '>' || c == '&')) {
      table[c] = EscapeAscii;
    } else if (c >= 0x80) {
      table[c] = NonAscii;
    } else {
      table[c] = Plain;
    }
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> htmlClasses = makeClassTable(true);
constexpr std::array<std::uint8_t, 256> logClasses = makeClassTable(false);

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at `p` (whose first byte is >= 0x80), or 0 when that byte is
// not the start of one. Overlong forms, surrogates (ED A0..BF) and code points above U+10FFFF are
// invalid, as are sequences cut short by the end of the text.
std::size_t validSequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0xC2) {
    return 0;
  }
  if (c < 0xE0) {
    return (avail >= 2 && isContinuation(p[1])) ? 2 : 0;
  }
  if (c < 0xF0) {
    if (avail < 3) {
      return 0;
    }
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && isContinuation(p[2])) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) {
      return 0;
    }
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && isContinuation(p[2]) && isContinuation(p[3])) ? 4 : 0;
  }
  return 0;
}

// The escape sequence of an ASCII byte that is not written as it is, in `buf` (six bytes).
std::string_view asciiEscape(unsigned char c, char* buf) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = hex[c >> 4];
      buf[5] = hex[c & 0xF];
      return std::string_view(buf, 6);
  }
}

// Walks `text` as appendString writes it: `plain(begin, end)` for runs copied as they are,
// `escape(text)` for each escape sequence written in place of a byte or character.
template <class PlainRun, class EscapeSequence>
void walkEscaped(std::string_view text, Escaping escaping, PlainRun&& plain,
                 EscapeSequence&& escape) {
  const auto& classes = escaping == Escaping::Html ? htmlClasses : logClasses;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t runStart = 0;  // start of the bytes not yet handed on; copied in one go
  while (i < n) {
    const unsigned char c = p[i];
    const std::uint8_t cls = classes[c];
    if (cls == Plain) {
      ++i;
      continue;
    }
    if (cls == NonAscii) {
      const std::size_t len = validSequenceLength(p + i, n - i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool lineSeparator =
          len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !lineSeparator) {
        i += len;
        continue;
      }
      plain(runStart, i);
      if (len == 0) {
        escape(std::string_view("\\ufffd"));
        i += 1;
      } else {
        escape(std::string_view(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029"));
        i += 3;
      }
      runStart = i;
      continue;
    }
    plain(runStart, i);
    char buf[6];
    escape(asciiEscape(c, buf));
    ++i;
    runStart = i;
  }
  plain(runStart, n);
}

void appendEscaped(std::string& out, std::string_view text, Escaping escaping) {
  walkEscaped(
      text, escaping,
      [&](std::size_t from, std::size_t to) { out.append(text.data() + from, to - from); },
      [&](std::string_view escaped) { out.append(escaped); });
}

// Bytes at the end of `text` that start a UTF-8 sequence needing more bytes than are there.
std::size_t incompleteTail(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if (c < 0x80) {
      return 0;
    }
    if (c >= 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : (c >= 0xE0 ? 3 : 2);
      return back < need ? back : 0;
    }
  }
  return 0;
}

}  // namespace

void appendString(std::string& out, std::string_view text, Escaping escaping) {
  out.push_back('"');
  appendEscaped(out, text, escaping);
  out.push_back('"');
}

void StringEscaper::add(std::string& out, std::string_view piece) {
  std::string joined;
  std::string_view text = piece;
  if (HeldSize > 0) {
    joined.reserve(HeldSize + piece.size());
    joined.assign(Held, HeldSize);
    joined.append(piece);
    text = joined;
    HeldSize = 0;
  }
  const std::size_t keep = incompleteTail(text);
  appendEscaped(out, text.substr(0, text.size() - keep), Esc);
  std::memcpy(Held, text.data() + text.size() - keep, keep);
  HeldSize = keep;
}

void StringEscaper::finish(std::string& out) {
  appendEscaped(out, std::string_view(Held, HeldSize), Esc);
  HeldSize = 0;
}

std::size_t escapedSize(std::string_view text, Escaping escaping) {
  std::size_t size = 2;
  walkEscaped(
      text, escaping, [&](std::size_t from, std::size_t to) { size += to - from; },
      [&](std::string_view escaped) { size += escaped.size(); });
  return size;
}

std::string replaceInvalidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (p[i] < 0x80) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(p + i, text.size() - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string asciiOnlyJSON(std::string_view json) {
  static constexpr char hex[] = "0123456789abcdef";
  auto appendEscape = [](std::string& out, std::uint32_t unit) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
      out.push_back(hex[(unit >> shift) & 0xF]);
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(p + i, json.size() - i);
    if (len == 0) {
      appendEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    // The lead byte's payload bits, then six bits from each continuation byte.
    std::uint32_t code = c & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      code = (code << 6) | (p[i + k] & 0x3Fu);
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      appendEscape(out, 0xD800 + (code >> 10));
      appendEscape(out, 0xDC00 + (code & 0x3FF));
    } else {
      appendEscape(out, code);
    }
    i += len;
  }
  return out;
}

void appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form ("-1.2345e+20",
  // "5e-324"). In the plain range they are placed around the decimal point here: to_chars' own
  // fixed form would write the exact binary value of large numbers (999999999999999868928
  // instead of 999999999999999900000).
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Exponent form as is, except that a small negative exponent loses its padding
    // ("1e-07" -> "1e-7"). Positive exponents here are always >= 21.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  const std::size_t ePos = sci.find('e');
  std::string_view mantissa = sci.substr(0, ePos);
  int exponent = 0;
  const std::string_view expText = sci.substr(ePos + 1);
  std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(),
                  exponent);
  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // Significant digits without the point: d[0] is worth 10^exponent.
  char digits[20];
  std::size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') {
      digits[count++] = c;
    }
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  if (count <= intDigits) {
    out.append(digits, count);
    out.append(intDigits - count, '0');
    return;
  }
  out.append(digits, intDigits);
  out.push_back('.');
  out.append(digits + intDigits, count - intDigits);
}

Writer::Writer(std::string& out, Escaping escaping) : Out(out), Esc(escaping) {}

void Writer::beforeValue() {
  if (AfterKey) {
    AfterKey = false;
    return;
  }
  if (!First.empty()) {
    if (!First.back()) {
      Out.push_back(',');
    }
    First.back() = false;
  }
}

void Writer::beginObject() {
  beforeValue();
  Out.push_back('{');
  First.push_back(true);
}

void Writer::endObject() {
  ENGINE_ASSERT(!First.empty() && !AfterKey,
                "endObject needs an open object whose last key has its value");
  Out.push_back('}');
  First.pop_back();
}

void Writer::beginArray() {
  beforeValue();
  Out.push_back('[');
  First.push_back(true);
}

void Writer::endArray() {
  ENGINE_ASSERT(!First.empty() && !AfterKey, "endArray needs an open array");
  Out.push_back(']');
  First.pop_back();
}

void Writer::key(std::string_view name) {
  ENGINE_ASSERT(!First.empty() && !AfterKey,
                "a key goes inside an object, not right after another key");
  if (!First.back()) {
    Out.push_back(',');
  }
  First.back() = false;
  appendString(Out, name, Esc);
  Out.push_back(':');
  AfterKey = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  appendString(Out, text, Esc);
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  Out.append(buf, result.ptr);
}

void Writer::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  Out.append(buf, result.ptr);
}

void Writer::number(double value) {
  beforeValue();
  appendDouble(Out, value);
}

void Writer::boolean(bool value) {
  beforeValue();
  Out.append(value ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  Out.append("null");
}

void Writer::raw(std::string_view json) {
  beforeValue();
  Out.append(json);
}

}  // namespace engine::json
