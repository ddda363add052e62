#include "http/origin_entry.hpp"

#include "base/text.hpp"

namespace engine {

std::vector<std::string_view> splitOriginList(std::string_view setting) {
  std::vector<std::string_view> entries;
  while (true) {
    const auto comma = setting.find(',');
    const std::string_view entry = trimUnicodeSpace(setting.substr(0, comma));
    if (!entry.empty()) {
      entries.push_back(entry);
    }
    if (comma == std::string_view::npos) {
      return entries;
    }
    setting.remove_prefix(comma + 1);
  }
}

OriginEntry readOriginEntry(std::string_view entry) {
  const std::size_t schemeEnd = entry.find("://");
  if (entry == "null") {
    return {std::string(entry), OriginEntryNote::AsWritten};
  }
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
    return {std::string(entry), OriginEntryNote::NoScheme};
  }
  const std::string scheme = toLowerAscii(entry.substr(0, schemeEnd));
  std::string_view authority = entry.substr(schemeEnd + 3);
  // Everything from the first '/', '?' or '#' on is a path, a query or a fragment: no origin
  // has one.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string host = toLowerAscii(authority);
  // A port that is the scheme's default is not written by browsers.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string_view port = std::string_view(host).substr(colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
      host.resize(colon);
    }
  }
  std::string origin = scheme + "://" + host;
  const OriginEntryNote note =
      origin == entry ? OriginEntryNote::AsWritten : OriginEntryNote::Normalised;
  return {std::move(origin), note};
}

}  // namespace engine
