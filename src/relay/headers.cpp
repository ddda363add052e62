/*
 * Filters and joins header lists and classifies bodies and methods for the relays. Comma-separated
 * values are walked the same way in both places that split them: cut at the comma, trim, skip
 * empty pieces. Header names are matched in canonical form or without regard to letter case, never
 * byte by byte as received.
 */
#include "relay/headers.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace engine {

void stripHopByHopHeaders(HeaderList& headers) {
  // Copy: removing headers below may remove the "Connection" line the view would point into.
  const std::string connection(headerValue(headers, "Connection"));
  std::string_view rest = connection;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = trimBlanksAndLineBreaks(rest.substr(0, comma));
    // The last piece has no comma, so `rest` becomes empty and the loop ends. "close, X-Foo" gives
    // "close" and then "X-Foo", and headers of either name are removed.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (piece.empty()) {
      continue;
    }
    const std::string target = canonicalHeaderName(piece);
    std::erase_if(headers, [&](const Header& h) { return canonicalHeaderName(h.Name) == target; });
  }
  std::erase_if(headers, [](const Header& h) { return isHopByHopHeader(h.Name); });
}

std::map<std::string, std::string> flattenResponseHeaders(const HeaderList& headers) {
  std::map<std::string, std::string> out;
  for (const auto& h : headers) {
    if (isHopByHopHeader(h.Name)) {
      continue;
    }
    // When the name is already present, try_emplace leaves the stored value alone, and the new one
    // is appended. Values "a" and "b" become "a, b"; an empty second value still adds the
    // separator, giving "a, ".
    auto [it, inserted] = out.try_emplace(canonicalHeaderName(h.Name), h.Value);
    if (!inserted) {
      it->second.append(", ").append(h.Value);
    }
  }
  return out;
}

bool isBinaryContentType(std::string_view contentType) {
  // Small letters in the Unicode sense: besides ASCII, only U+0130 (capital I with dot) and U+212A
  // (Kelvin sign) have an ASCII small letter, "i" and "k"; every other byte stays as it is.
  std::string lower;
  lower.reserve(contentType.size());
  for (std::size_t i = 0; i < contentType.size(); ++i) {
    const std::string_view rest = contentType.substr(i);
    if (rest.starts_with("\xC4\xB0")) {
      lower.push_back('i');
      // The loop's own ++i skips the first byte of the sequence, so this adds one for the two-byte
      // character, and the branch below adds two for the three-byte one.
      i += 1;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      lower.push_back('k');
      i += 2;
    } else {
      lower.push_back(lowerAscii(contentType[i]));
    }
  }
  if (lower.starts_with("text/")) {
    return false;
  }
  static constexpr std::array<std::string_view, 8> textual{"json", "xml",  "javascript", "html",
                                                           "css",  "yaml", "csv",        "graphql"};
  // A match anywhere counts, so "image/svg+xml" and "application/ld+json" are text, while
  // "image/png" matches nothing and is binary.
  return std::none_of(textual.begin(), textual.end(),
                      [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

bool isContentEncoded(const HeaderList& headers) {
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.Name, "Content-Encoding")) {
      continue;
    }
    std::string_view rest = h.Value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view coding = trimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // One real coding is enough: "identity, gzip" passes over the first piece and returns true
      // at the second.
      if (!coding.empty() && !equalsIgnoreCase(coding, "identity")) {
        return true;
      }
    }
  }
  return false;
}

bool isBodyless(std::string_view method) {
  return equalsIgnoreCase(method, "GET") || equalsIgnoreCase(method, "HEAD") ||
         equalsIgnoreCase(method, "OPTIONS");
}

}  // namespace engine
