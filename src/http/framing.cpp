/*
 * Checks a request head before routing, without changing it. checkFraming() first gathers counts
 * and flags over all headers and only then decides, so the answer does not depend on the order of
 * different headers. laterMinorVersionDigit() only finds the digit; rewriting it is left to the
 * caller.
 */
#include "http/framing.hpp"

#include "base/text.hpp"

namespace engine {
namespace {

constexpr FramingRefusal badTransferEncoding{400, "400 Bad Request: invalid Transfer-Encoding"};
constexpr FramingRefusal unknownCoding{501, "501 Not Implemented: unsupported transfer coding"};
constexpr FramingRefusal repeatedHost{400, "400 Bad Request: more than one Host header"};

}  // namespace

std::optional<FramingRefusal> checkFraming(const HeaderList& headers, unsigned version) {
  int hosts = 0;
  bool hasTransferEncoding = false;
  int chunked = 0;
  bool other = false;
  bool lastIsChunked = false;
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.Name, "Host")) {
      ++hosts;
      continue;
    }
    if (!equalsIgnoreCase(h.Name, "Transfer-Encoding")) {
      continue;
    }
    hasTransferEncoding = true;
    std::string_view rest = h.Value;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = trimBlanks(rest.substr(0, comma));
      coding = trimBlanks(coding.substr(0, coding.find(';')));  // parameters do not name it
      if (!coding.empty()) {
        // Overwritten by each non-empty coding, across repeated header lines too, so it ends up
        // describing the final one.
        lastIsChunked = equalsIgnoreCase(coding, "chunked");
        if (lastIsChunked) {
          ++chunked;
        } else {
          other = true;
        }
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  if (hosts > 1) {
    return repeatedHost;
  }
  if (!hasTransferEncoding) {
    return std::nullopt;
  }
  // Tested before the unknown coding: "chunked, gzip" gives 400 because its last coding is wrong,
  // while "gzip, chunked" passes here and gives 501 below. A header with no coding at all also
  // gives 400.
  if (version < 11 || !lastIsChunked || chunked > 1) {
    return badTransferEncoding;
  }
  if (other) {
    return unknownCoding;
  }
  return std::nullopt;
}

std::optional<std::size_t> laterMinorVersionDigit(std::string_view requestLine) {
  constexpr std::string_view prefix = " HTTP/1.";
  if (requestLine.size() < prefix.size() + 1) {
    return std::nullopt;
  }
  const std::size_t digit = requestLine.size() - 1;
  const char minor = requestLine[digit];
  // In "GET / HTTP/1.2" the digit is at 13 and the eight characters from 5 on must equal the
  // prefix.
  if (minor < '2' || minor > '9' ||
      requestLine.substr(digit - prefix.size(), prefix.size()) != prefix) {
    return std::nullopt;
  }
  return digit;
}

}  // namespace engine
