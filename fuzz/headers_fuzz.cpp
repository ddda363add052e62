// Fuzz target for the header rules: canonicalHeaderName, isHopByHopHeader, stripHopByHopHeaders
// and flattenResponseHeaders. The input is a header block, one "Name: Value" line per '\n' (a
// line without ':' is a name with an empty value). Checked:
//  - a canonical name differs from the name only in the letter case of ASCII letters, is its own
//    canonical name, has capitals exactly at the start and after '-', and is the name itself when
//    the name holds a byte that is not a token character;
//  - stripping keeps, in their order, exactly the headers that are neither hop-by-hop nor named in
//    the first "Connection" value, and stripping again changes nothing;
//  - flattening gives one entry per canonical name of the non-hop-by-hop headers, holding their
//    values joined by ", " in the order received.
#include "fuzz_support.hpp"
#include "relay/headers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace engine;

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

void checkCanonical(std::string_view name) {
  const std::string c = canonicalHeaderName(name);
  ENGINE_FUZZ_CHECK(c.size() == name.size() && lowered(c) == lowered(name));
  ENGINE_FUZZ_CHECK(canonicalHeaderName(c) == c);
  if (!std::all_of(name.begin(), name.end(), isTokenByte)) {
    ENGINE_FUZZ_CHECK(c == name);
    return;
  }
  for (std::size_t i = 0; i < c.size(); ++i) {
    const bool capital = i == 0 || c[i - 1] == '-';
    ENGINE_FUZZ_CHECK(capital ? !(c[i] >= 'a' && c[i] <= 'z') : !(c[i] >= 'A' && c[i] <= 'Z'));
  }
}

bool isHopByHopReference(std::string_view name) {
  static const std::set<std::string> names{"connection",
                                           "keep-alive",
                                           "proxy-authenticate",
                                           "proxy-authorization",
                                           "proxy-connection",
                                           "te",
                                           "trailer",
                                           "transfer-encoding",
                                           "upgrade"};
  return names.contains(lowered(name));
}

// Blanks, tabs, CRs and LFs off both ends, written out here so the check does not trust the
// helper it checks.
std::string_view trimOracle(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return s;
}

HeaderList expectedAfterStrip(const HeaderList& headers) {
  std::set<std::string> named;
  for (const auto& h : headers) {
    if (lowered(h.Name) == "connection") {
      std::string_view rest = h.Value;
      while (!rest.empty()) {
        const std::string_view piece = trimOracle(engine::fuzz::takeField(rest, ','));
        if (!piece.empty()) {
          named.insert(canonicalHeaderName(piece));
        }
      }
      break;
    }
  }
  HeaderList kept;
  for (const auto& h : headers) {
    if (!isHopByHopReference(h.Name) && !named.contains(canonicalHeaderName(h.Name))) {
      kept.push_back(h);
    }
  }
  return kept;
}

bool sameHeaders(const HeaderList& a, const HeaderList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Header& x, const Header& y) {
    return x.Name == y.Name && x.Value == y.Value;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = engine::fuzz::asText(data, size);
  checkCanonical(input);

  HeaderList headers;
  std::string_view rest = input;
  while (!rest.empty()) {
    std::string_view line = engine::fuzz::takeField(rest, '\n');
    const std::string_view name = engine::fuzz::takeField(line, ':');
    headers.push_back(Header{std::string(name), std::string(trimOracle(line))});
    checkCanonical(name);
    ENGINE_FUZZ_CHECK(isHopByHopHeader(name) == isHopByHopReference(name));
  }

  HeaderList stripped = headers;
  stripHopByHopHeaders(stripped);
  ENGINE_FUZZ_CHECK(sameHeaders(stripped, expectedAfterStrip(headers)));
  HeaderList twice = stripped;
  stripHopByHopHeaders(twice);
  ENGINE_FUZZ_CHECK(sameHeaders(twice, stripped));

  std::map<std::string, std::string> expected;
  for (const auto& h : headers) {
    if (isHopByHopReference(h.Name)) {
      continue;
    }
    auto [it, inserted] = expected.try_emplace(canonicalHeaderName(h.Name), h.Value);
    if (!inserted) {
      it->second += ", " + h.Value;
    }
  }
  ENGINE_FUZZ_CHECK(flattenResponseHeaders(headers) == expected);
  return 0;
}
