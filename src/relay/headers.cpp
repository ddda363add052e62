#include "relay/headers.hpp"

#include <algorithm>

namespace engine {
namespace {

// Token characters of HTTP field names: letters, digits and !#$%&'*+-.^_`|~
bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Blanks that surround the pieces of a "Connection" value.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (char c : name) {
    if (!isTokenByte(static_cast<unsigned char>(c))) {
      return out;
    }
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperAscii(c) : lowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool isHopByHopHeader(std::string_view name) {
  return std::any_of(hopByHopHeaders.begin(), hopByHopHeaders.end(),
                     [&](std::string_view h) { return equalsIgnoreCase(h, name); });
}

void stripHopByHopHeaders(HeaderList& headers) {
  // Copy: removing headers below may remove the "Connection" line the view would point into.
  const std::string connection(headerValue(headers, "Connection"));
  std::string_view rest = connection;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = trimSpace(rest.substr(0, comma));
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
  static constexpr std::array<std::string_view, 8> textual{
      "json", "xml", "javascript", "html", "css", "yaml", "csv", "graphql"};
  return std::none_of(textual.begin(), textual.end(),
                      [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

bool isBodyless(std::string_view method) {
  return equalsIgnoreCase(method, "GET") || equalsIgnoreCase(method, "HEAD") ||
         equalsIgnoreCase(method, "OPTIONS");
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace engine
