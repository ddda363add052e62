/*
 * Holds the string work behind a tunnel: parameters are picked out of the raw query, the target
 * URL is tested, page headers are filtered and text is quoted for messages. Both query readers run
 * over one pair visitor, so they skip the same malformed pairs. Quoting decodes UTF-8 one
 * character at a time and chooses an escape by code point. No state is kept between calls.
 */
#include "ws/tunnel_rules.hpp"

#include "base/form_escape.hpp"
#include "base/header_names.hpp"
#include "http/message.hpp"
#include "ws/handshake_rules.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace engine::ws {

namespace {

/// Decodes the UTF-8 character at text[i]: its code point and length, or length 0 when the
/// bytes there are not a valid sequence.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view text, std::size_t i) {
  // Bytes are read as unsigned, since a signed char would make 0xE2 negative and pass the test
  // below 0x80.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length, its payload bits and the smallest code point that needs that
  // length. For E2 82 AC, n is 3 and cp goes 0x2, 0x82, 0x20AC, the euro sign.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is refused before the loop reads past it.
  if (i + n > text.size()) {
    return {0, 0};
  }
  for (std::size_t k = 1; k < n; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      return {0, 0};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates: C0 80 decodes to 0,
  // below its minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0, 0};
  }
  return {cp, n};
}

/// Characters beyond ASCII that are written as escapes: the C1 controls, spaces other than the
/// ASCII blank, format characters, private-use characters and non-characters.
bool isNonPrinting(char32_t cp) {
  // The first test also covers ASCII, so callers must deal with code points below 0x80 before
  // asking.
  if (cp <= 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x061C || cp == 0x06DD ||
      cp == 0x070F || cp == 0x3000 || cp == 0xFEFF || cp == 0x110BD || cp == 0x110CD ||
      cp == 0xE0001) {
    return true;
  }
  if ((cp >= 0x0600 && cp <= 0x0605) || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) ||
      (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0x13430 && cp <= 0x1343F) ||
      (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
      (cp >= 0xE0020 && cp <= 0xE007F) || cp >= 0xF0000) {
    return true;
  }
  return (cp & 0xFFFE) == 0xFFFE;  // U+FFFE, U+FFFF in every plane
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  // Writes the highest digit first and pads with zeros; bits above the given digits are dropped.
  // 0xA with 2 digits gives 0a.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(hex[(value >> shift) & 0xF]);
  }
}

}  // namespace

namespace {

/// Calls `visit(key, value)` for each pair of a raw query, decoded, in order, until it returns
/// true. Pairs holding ';' or a bad escape are skipped.
template <typename Visit>
void visitQueryPairs(std::string_view rawQuery, Visit visit) {
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The rest is advanced before any continue, so a skipped pair cannot be read again.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    // Only the first '=' splits: a=b=c has the value b=c, and a pair without '=' has an empty
    // value.
    std::optional<std::string> key = formUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      continue;
    }
    if (visit(*key, *value)) {
      return;
    }
  }
}

}  // namespace

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> found;
  visitQueryPairs(rawQuery, [&](std::string& key, std::string& value) {
    if (key != name) {
      return false;
    }
    // The strings belong to this pair alone, so the visitor may move from them.
    found = std::move(value);
    return true;
  });
  return found;
}

std::vector<std::string> allQueryValues(std::string_view rawQuery, std::string_view name) {
  std::vector<std::string> values;
  visitQueryPairs(rawQuery, [&](std::string& key, std::string& value) {
    if (key == name) {
      values.push_back(std::move(value));
    }
    return false;
  });
  return values;
}

bool isTunnelTargetURL(std::string_view target) {
  std::optional<std::string> url = escapeLooseURL(target);
  if (!url) {
    return false;
  }
  // The parsed view points into url, which must therefore outlive it. Relative references parse
  // too, hence the scheme test.
  auto parsed = boost::urls::parse_uri_reference(*url);
  if (!parsed || !parsed->has_scheme()) {
    return false;
  }
  std::string_view scheme = parsed->scheme();
  return scheme.size() >= 2 && (scheme[0] == 'w' || scheme[0] == 'W') &&
         (scheme[1] == 's' || scheme[1] == 'S');
}

HeaderList targetHeaders(const HeaderList& pageHeaders) {
  constexpr std::string_view secWebSocket = "sec-websocket";
  HeaderList out;
  for (const Header& h : pageHeaders) {
    if (isHopByHopHeader(h.Name) || equalsIgnoreCase(h.Name, "Host")) {
      continue;
    }
    // These headers belong to the page's own handshake; the target connection has a separate one.
    if (h.Name.size() >= secWebSocket.size() &&
        equalsIgnoreCase(std::string_view(h.Name).substr(0, secWebSocket.size()), secWebSocket)) {
      continue;
    }
    out.push_back(Header{canonicalHeaderName(h.Name), h.Value});
  }
  return out;
}

std::string quoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, n] = decodeUTF8(text, i);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<std::uint8_t>(text[i]), 2);
      // Only one byte is consumed, so decoding resumes at the next: C3 followed by A gives \xc3
      // and then A.
      ++i;
      continue;
    }
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else {
            out.push_back(c);
          }
      }
    } else if (isNonPrinting(cp)) {
      if (cp < 0x10000) {
        out += "\\u";
        appendHex(out, cp, 4);
      } else {
        out += "\\U";
        appendHex(out, cp, 8);
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string errorNotice(std::string_view message) {
  return "{\"type\":\"error\",\"message\":" + quoteString(message) + "}";
}

}  // namespace engine::ws
