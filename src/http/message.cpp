#include "http/message.hpp"

#include <algorithm>

namespace engine {

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.Name, name)) {
      return h.Value;
    }
  }
  return {};
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equalsIgnoreCase(h.Name, name); });
}

void removeHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.Name, name); });
}

void setHeader(HeaderList& headers, std::string_view name, std::string_view value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const Header& h) { return equalsIgnoreCase(h.Name, name); });
  if (first == headers.end()) {
    headers.push_back(Header{std::string(name), std::string(value)});
    return;
  }
  first->Name = std::string(name);
  first->Value = std::string(value);
  auto rest = std::remove_if(std::next(first), headers.end(),
                             [&](const Header& h) { return equalsIgnoreCase(h.Name, name); });
  headers.erase(rest, headers.end());
}

bool headerHasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.Name, name)) {
      continue;
    }
    std::string_view rest = h.Value;
    while (true) {
      auto comma = rest.find(',');
      if (equalsIgnoreCase(trimBlanks(rest.substr(0, comma)), token)) {
        return true;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace engine
