// Fuzz target for setQueryParameter, which puts an API key into the query of the page's target
// URL. The input is "url\nkey\nvalue" (the value takes the rest, line breaks included). Checked:
//  - a URL with a control byte comes back unchanged;
//  - setting the same parameter again changes nothing;
//  - a rewritten URL keeps everything before the query and the fragment byte for byte, parses as
//    a URI reference, and its query is a '&'-separated list of form-encoded "name=value" pairs,
//    sorted by name, in which `key` appears exactly once, with `value`.
#include "fuzz_support.hpp"
#include "relay/query.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

namespace {

using engine::fuzz::takeField;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;  // the encoder writes capital hex digits only
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Decodes one form-encoded name or value as the encoder writes it; nullopt for anything else.
std::optional<std::string> decodeStrict(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (isUnreserved(decoded) || decoded == ' ') {
        return std::nullopt;  // the encoder writes these bytes as they are, or as '+'
      }
      out.push_back(decoded);
      i += 2;
    } else if (isUnreserved(c)) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = engine::fuzz::asText(data, size);
  const std::string_view url = takeField(rest, '\n');
  const std::string_view key = takeField(rest, '\n');
  const std::string_view value = rest;

  const std::string out = engine::setQueryParameter(url, key, value);
  ENGINE_FUZZ_CHECK(engine::setQueryParameter(out, key, value) == out);
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    ENGINE_FUZZ_CHECK(out == url);
    return 0;
  }
  if (out == url) {
    return 0;  // refused, or already in its rewritten form
  }

  const std::size_t hash = std::min(url.find('#'), url.size());
  const std::string_view head = url.substr(0, std::min(url.substr(0, hash).find('?'), hash));
  const std::string_view tail = url.substr(hash);
  ENGINE_FUZZ_CHECK(out.size() > head.size() + tail.size());
  ENGINE_FUZZ_CHECK(out.starts_with(head) && out.ends_with(tail) && out[head.size()] == '?');
  ENGINE_FUZZ_CHECK(boost::urls::parse_uri_reference(out).has_value());

  std::string_view query(out);
  query = query.substr(head.size() + 1, out.size() - head.size() - 1 - tail.size());
  ENGINE_FUZZ_CHECK(!query.empty() && !query.ends_with('&'));
  std::size_t found = 0;
  std::optional<std::string> previous;
  while (true) {
    std::string_view pair = takeField(query, '&');
    const std::size_t eq = pair.find('=');
    ENGINE_FUZZ_CHECK(eq != std::string_view::npos);
    const auto name = decodeStrict(pair.substr(0, eq));
    const auto text = decodeStrict(pair.substr(eq + 1));
    ENGINE_FUZZ_CHECK(name && text);
    ENGINE_FUZZ_CHECK(!previous || *previous <= *name);
    if (*name == key) {
      ++found;
      ENGINE_FUZZ_CHECK(*text == value);
    }
    previous = name;
    if (query.empty()) {
      break;
    }
  }
  ENGINE_FUZZ_CHECK(found == 1);
  return 0;
}
