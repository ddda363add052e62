/*
 * Cuts the URL text into head, query and fragment, rebuilds only the query and joins the pieces
 * again, so the other parts are never re-encoded. Boost.URL serves purely as a yes or no check on
 * the URL without its query; the output is made from the original text. The old pairs are
 * unescaped and filtered, the new one is added, and the sorted list is written back through
 * `appendFormEncoded`.
 */
#include "relay/query.hpp"

#include "base/form_escape.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

namespace engine {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendFormEncoded(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A plain char may be negative, and shifting it would index outside `hex`; as an unsigned
      // byte, 0xC3 gives hex[12] and hex[3], so "%C3".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
}

}  // namespace

std::string setQueryParameter(std::string_view url, std::string_view key, std::string_view value) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      })) {
    return std::string(url);
  }
  // '#' cannot occur before the fragment and '?' cannot occur before the query, so the first of
  // each delimits the parts.
  const std::size_t hash = std::min(url.find('#'), url.size());
  // Searched only before the fragment: in "/p#a?b" the '?' belongs to the fragment, and the URL
  // counts as having no query.
  const std::size_t mark = url.substr(0, hash).find('?');
  const bool hasQuery = mark != std::string_view::npos;
  const std::size_t queryBegin = hasQuery ? mark + 1 : hash;
  const std::string_view head = url.substr(0, hasQuery ? mark : hash);
  const std::string_view tail = url.substr(hash);
  const std::string_view query = url.substr(queryBegin, hash - queryBegin);

  std::string withoutQuery;
  withoutQuery.reserve(head.size() + tail.size());
  withoutQuery.append(head).append(tail);
  const auto parsed = boost::urls::parse_uri_reference(withoutQuery);
  if (!parsed) {
    return std::string(url);
  }
  // After an authority the path must be empty or begin with '/'. Boost.URL 1.81 lets a bad port
  // through as path text ("http://x:abc/p" reads as host "x", path "abc/p"): refuse that here.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return std::string(url);
  }

  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without another '&', `amp` is npos and `substr` takes all that remains; the next line then
    // empties `rest`, which ends the loop.
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const auto eq = pair.find('=');
    auto name = formUnescape(pair.substr(0, eq));
    auto text =
        formUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // The name is compared after unescaping, so "%6Bey=1" is replaced too when `key` is "key".
    if (!name || !text || *name == key) {
      continue;
    }
    params.emplace_back(std::move(*name), std::move(*text));
  }
  params.emplace_back(std::string(key), std::string(value));
  // With key "k" and value "x y", "/p?b=2&a=1&b=1#f" becomes "/p?a=1&b=2&b=1&k=x+y#f"; an unstable
  // sort could swap the two b values.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(url.size() + key.size() * 3 + value.size() * 3 + 2);
  out.append(head);
  out.push_back('?');
  bool first = true;
  for (const auto& [name, text] : params) {
    if (!first) {
      out.push_back('&');
    }
    first = false;
    appendFormEncoded(out, name);
    out.push_back('=');
    appendFormEncoded(out, text);
  }
  out.append(tail);
  return out;
}

}  // namespace engine
