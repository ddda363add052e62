// Fuzz target for parseSetCookie, the reader of a target's "Set-Cookie" lines. For any line:
//  - a cookie has a non-empty token name, and its value, Domain and Path hold only printable
//    ASCII without '"', ';' or '\\' (so no field can smuggle an attribute or a line break);
//  - SameSite is one of "", "Lax", "Strict", "None"; Expires is empty or a date printed as
//    "Wed, 21 Oct 2026 07:28:00 UTC", which reads back as itself (years outside 0000-9999, which a
//    GMT offset can reach, are printed with a sign or a fifth digit and cannot be read back);
//  - the cookie written back as a line ("name=\"value\"; Domain=...; ...") reads back as the same
//    cookie;
//  - parseSetCookies over the input's lines finds exactly the lines that set a cookie.
// Lines of the input are separated by '\n'; the first line is the one checked in detail.
#include "fuzz_support.hpp"
#include "relay/cookies.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace engine;

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isSafeValue(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == ';' || c == '\\') {
      return false;
    }
  }
  return true;
}

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// "Wed, 21 Oct 2026 07:28:00 UTC". A GMT offset can move a date of year 0000 or 9999 across
// the end of the four-digit years; such a year is printed with its sign or fifth digit
// ("-0001", "10000"). Gives the year's text.
std::optional<std::string_view> printedDateYear(std::string_view d) {
  static constexpr std::string_view days = "Sun Mon Tue Wed Thu Fri Sat";
  static constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (d.size() < 29 || days.find(d.substr(0, 3)) % 4 != 0 || d.substr(3, 2) != ", " ||
      !isDigits(d.substr(5, 2)) || d[7] != ' ' || months.find(d.substr(8, 3)) % 4 != 0 ||
      d[11] != ' ') {
    return std::nullopt;
  }
  const std::string_view time = d.substr(d.size() - 13);  // " 07:28:00 UTC"
  if (time[0] != ' ' || !isDigits(time.substr(1, 2)) || time[3] != ':' ||
      !isDigits(time.substr(4, 2)) || time[6] != ':' || !isDigits(time.substr(7, 2)) ||
      time.substr(9) != " UTC") {
    return std::nullopt;
  }
  const std::string_view year = d.substr(12, d.size() - 12 - 13);
  const std::string_view digits = year.starts_with('-') ? year.substr(1) : year;
  if (digits.size() < 4 || !isDigits(digits)) {
    return std::nullopt;
  }
  return year;
}

void checkCookie(const ResponseCookie& c) {
  ENGINE_FUZZ_CHECK(!c.Name.empty());
  for (char ch : c.Name) {
    ENGINE_FUZZ_CHECK(isTokenByte(ch));
  }
  ENGINE_FUZZ_CHECK(isSafeValue(c.Value) && isSafeValue(c.Domain) && isSafeValue(c.Path));
  ENGINE_FUZZ_CHECK(c.SameSite.empty() || c.SameSite == "Lax" || c.SameSite == "Strict" ||
                    c.SameSite == "None");
  if (!c.Expires.empty()) {
    const auto year = printedDateYear(c.Expires);
    ENGINE_FUZZ_CHECK(year.has_value());
    if (year->size() == 4) {
      const auto reread = parseSetCookie("a=b; Expires=" + c.Expires);
      ENGINE_FUZZ_CHECK(reread && reread->Expires == c.Expires);
    }
  }

  // Quoted, so that blanks at either end of the value survive the trimming of the line.
  std::string line = c.Name + "=\"" + c.Value + "\"";
  if (!c.Domain.empty()) {
    line += "; Domain=" + c.Domain;
  }
  if (!c.Path.empty()) {
    line += "; Path=" + c.Path;
  }
  ResponseCookie expected = c;
  if (!c.Expires.empty() && printedDateYear(c.Expires)->size() == 4) {
    line += "; Expires=" + c.Expires;
  } else {
    expected.Expires.clear();
  }
  if (c.HttpOnly) {
    line += "; HttpOnly";
  }
  if (c.Secure) {
    line += "; Secure";
  }
  if (!c.SameSite.empty()) {
    line += "; SameSite=" + c.SameSite;
  }
  const auto reread = parseSetCookie(line);
  ENGINE_FUZZ_CHECK(reread && *reread == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = engine::fuzz::asText(data, size);
  if (const auto cookie = parseSetCookie(input)) {
    checkCookie(*cookie);
  }

  HeaderList headers;
  std::size_t setting = 0;
  bool smallLetters = false;
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::string_view line = engine::fuzz::takeField(rest, '\n');
    const auto cookie = parseSetCookie(line);
    if (cookie) {
      checkCookie(*cookie);
      ++setting;
    }
    headers.push_back(Header{smallLetters ? "set-cookie" : "Set-Cookie", std::string(line)});
    smallLetters = !smallLetters;
    headers.push_back(Header{"Set-Cookie2", std::string(line)});
  }
  ENGINE_FUZZ_CHECK(parseSetCookies(headers).size() == setting);
  return 0;
}
