/*
 * Reads Set-Cookie header lines into ResponseCookie records. parseSetCookies picks the headers and
 * hands each value to parseSetCookie, which splits it at semicolons: a bad name or value drops the
 * cookie, while an unreadable attribute does not. Expires takes a longer way: readDate consumes
 * the text from the front through the take helpers, which shorten the view they are given, and
 * daysFromCivil helps turn the result into epoch seconds. readExpires then prints those seconds
 * again in UTC with the help of civilFromDays. No state is kept between calls.
 */
#include "relay/cookies.hpp"

#include "base/text.hpp"
#include "base/token.hpp"

#include <array>
#include <cstdint>

namespace engine {
namespace {

// Blank and comma are allowed, and Expires needs both: its "Mon, 02 Jan 2006 ..." passes through
// this test before the date is read.
bool isCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// The value with enclosing quotes dropped (when allowed), or nullopt when a byte is not allowed.
std::optional<std::string_view> parseCookieValue(std::string_view raw, bool allowQuotes) {
  // A lone quote is too short to be a pair, so it stays and fails the byte check below; two quotes
  // with nothing between them give an empty value.
  if (allowQuotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    if (!isCookieValueByte(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return raw;
}

// ASCII small letters; nullopt when a byte is not printable ASCII.
std::optional<std::string> printableLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Bytes from 0x80 up fail either way: where char is signed they are negative and below ' ',
    // where it is unsigned they are above '~'.
    if (c < ' ' || c > '~') {
      return std::nullopt;
    }
    out.push_back(lowerAscii(c));
  }
  return out;
}

// ---- Expires ------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Only the length of `a` is walked, so `b` must be at least as long. takeName keeps to this by
// passing three characters and a three-letter name.
bool equalsLetterCaseIgnored(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x != y) {
      x = static_cast<char>(x | 0x20);
      y = static_cast<char>(y | 0x20);
      // Setting bit 0x20 makes 'J' and 'j' equal, but it also makes '@' equal to '`'; the range
      // test lets only letters match this way.
      if (x != y || x < 'a' || x > 'z') {
        return false;
      }
    }
  }
  return true;
}

// Index of the three-letter name at the front of `s` (consumed), or -1.
int takeName(std::string_view& s, const auto& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s.size() >= 3 && equalsLetterCaseIgnored(s.substr(0, 3), names[i])) {
      s.remove_prefix(3);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A literal of the date layout; a blank in the layout matches one or more blanks.
bool takeLiteral(std::string_view& s, std::string_view literal) {
  while (!literal.empty()) {
    if (literal.front() == ' ') {
      // Input that has run out passes a blank of the layout; the caller's next step then has to
      // refuse the empty rest, as takeZone does.
      if (!s.empty() && s.front() != ' ') {
        return false;
      }
      while (!literal.empty() && literal.front() == ' ') {
        literal.remove_prefix(1);
      }
      while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
      }
      continue;
    }
    if (s.empty() || s.front() != literal.front()) {
      return false;
    }
    s.remove_prefix(1);
    literal.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when `fixed`); -1 when absent.
int takeNumber(std::string_view& s, bool fixed) {
  if (!isDigit(s, 0)) {
    return -1;
  }
  // The hour may be a single digit ("7:05:00"); day, minute and second are read as `fixed`, so "7"
  // alone is refused for them.
  if (!isDigit(s, 1)) {
    if (fixed) {
      return -1;
    }
    const int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Length of a signed hour offset ("+5", "-05") at the front of `s`, its value in `hours`; 0 when
// there is none or it lies outside -23..23.
std::size_t signedOffsetLength(std::string_view s, int& hours) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) {
    return 0;
  }
  std::size_t i = 1;
  std::int64_t x = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    x = x * 10 + (s[i] - '0');
    // Testing after each digit also bounds `x`, so a long run of digits cannot overflow it.
    if (x > 23) {
      return 0;
    }
    ++i;
  }
  if (i == 1) {
    return 0;
  }
  hours = static_cast<int>(s[0] == '-' ? -x : x);
  return i;
}

// Reads the zone at the front of `s`; gives false when there is none. `offsetSeconds` is the
// zone's distance east of UTC: non-zero only for "GMT+h" / "GMT-h".
bool takeZone(std::string_view& s, std::int64_t& offsetSeconds) {
  offsetSeconds = 0;
  if (s.starts_with("UTC")) {
    s.remove_prefix(3);
    return true;
  }
  if (s.size() < 3) {
    return false;
  }
  // These two names hold small letters, which the count of capitals further down would stop at.
  if (s.starts_with("ChST") || s.starts_with("MeST")) {
    s.remove_prefix(4);
    return true;
  }
  if (s.starts_with("GMT")) {
    int hours = 0;
    const std::size_t n = signedOffsetLength(s.substr(3), hours);
    if (n > 0) {
      offsetSeconds = std::int64_t{hours} * 3600;
    }
    // "GMT+2" gives 7200 seconds and is consumed whole. For "GMT+24" `n` is 0, so "+24" stays
    // behind and readDate refuses the date for its leftover text.
    s.remove_prefix(3 + n);
    return true;
  }
  if (s[0] == '+' || s[0] == '-') {
    int hours = 0;
    const std::size_t n = signedOffsetLength(s, hours);
    s.remove_prefix(n);
    return n > 0;
  }
  // Counting goes up to six so that a longer word is told apart from a five-letter name. Three
  // capitals pass as they are ("EST"), four or five only with a final T ("CEST"), WITA excepted.
  std::size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') {
    ++upper;
  }
  std::size_t length = 0;
  if (upper == 3) {
    length = 3;
  } else if (upper == 4 && (s[3] == 'T' || s.starts_with("WITA"))) {
    length = 4;
  } else if (upper == 5 && s[4] == 'T') {
    length = 5;
  }
  s.remove_prefix(length);
  return length > 0;
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int month, std::int64_t year) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of the year. 1970-01-01
  // becomes year 1969, day-of-year 306: era 4, yoe 369, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 first makes the division round down for negative years: -1 falls in era -1
  // with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is January 1; January and February then add the year back,
// giving 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

void appendPadded(std::string& out, std::int64_t v, int width) {
  // The sign does not count towards `width`: -1 at width 4 gives "-0001". A zone offset can push
  // year 0000 below zero.
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  const std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) {
    out.push_back('0');
  }
  out += digits;
}

// Reads one date in the layout "Mon, 02 Jan 2006 15:04:05 MST", with `sep` between day, month
// and year; gives the instant as seconds since the epoch and whether a fraction was non-zero.
bool readDate(std::string_view s, char sep, std::int64_t& epochSeconds, bool& fraction) {
  const char sepText[2] = {sep, '\0'};
  // The weekday must be a known name but is not compared with the date; readExpires works out its
  // own.
  if (takeName(s, dayNames) < 0 || !takeLiteral(s, ", ")) {
    return false;
  }
  const int day = takeNumber(s, true);
  if (day < 0 || !takeLiteral(s, sepText)) {
    return false;
  }
  // A missing name turns from -1 into 0, so real months run from 1 to 12 as daysIn and
  // daysFromCivil expect.
  const int month = takeName(s, monthNames) + 1;
  if (month == 0 || !takeLiteral(s, sepText)) {
    return false;
  }
  if (s.size() < 4 || !isDigit(s, 0) || !isDigit(s, 1) || !isDigit(s, 2) || !isDigit(s, 3)) {
    return false;
  }
  const std::int64_t year =
      (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!takeLiteral(s, " ")) {
    return false;
  }
  const int hour = takeNumber(s, false);
  if (hour < 0 || hour >= 24 || !takeLiteral(s, ":")) {
    return false;
  }
  const int minute = takeNumber(s, true);
  if (minute < 0 || minute >= 60 || !takeLiteral(s, ":")) {
    return false;
  }
  const int second = takeNumber(s, true);
  if (second < 0 || second >= 60) {
    return false;
  }
  fraction = false;
  // A dot without a digit after it is left in place and fails the blank expected next.
  if (s.size() >= 2 && s[0] == '.' && isDigit(s, 1)) {
    std::size_t i = 1;
    std::uint64_t nanos = 0;
    while (isDigit(s, i)) {
      nanos = nanos * 10 + static_cast<std::uint64_t>(s[i] - '0');
      // The limit is on the number the digits form: ".123456789" passes, ".1234567890" does not.
      if (nanos >= 1000000000) {
        return false;
      }
      ++i;
    }
    fraction = nanos != 0;
    s.remove_prefix(i);
  }
  std::int64_t offset = 0;
  if (!takeLiteral(s, " ") || !takeZone(s, offset) || !s.empty()) {
    return false;
  }
  // The day has to wait for the year: 29 Feb passes in 2024 and fails in 2023.
  if (day < 1 || day > daysIn(month, year)) {
    return false;
  }
  // A zone east of UTC is ahead of it, so its offset is taken off: 12:00 GMT+2 is 10:00 UTC.
  epochSeconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

// The Expires value re-printed in UTC, or empty when unreadable.
std::string readExpires(std::string_view value) {
  std::int64_t t = 0;
  bool fraction = false;
  // readDate works on its own copy of the view, so the second layout starts again from the full
  // text.
  if (!readDate(value, ' ', t, fraction) && !readDate(value, '-', t, fraction)) {
    return {};
  }
  // 0001-01-01 00:00:00 UTC is the "no time" value of the reference clients: reported as absent.
  constexpr std::int64_t zeroInstant = -62135596800;
  if (t == zeroInstant && !fraction) {
    return {};
  }
  // Rounds down so that `secs` stays within 0..86399 before 1970 as well: t = -1 gives day -1 and
  // 86399 seconds, printed as 23:59:59 on 31 Dec 1969.
  const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const std::int64_t secs = t - days * 86400;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out += dayNames[static_cast<std::size_t>(weekday)];
  out += ", ";
  appendPadded(out, day, 2);
  out += ' ';
  out += monthNames[static_cast<std::size_t>(month - 1)];
  out += ' ';
  appendPadded(out, year, 4);
  out += ' ';
  appendPadded(out, secs / 3600, 2);
  out += ':';
  appendPadded(out, secs / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs % 60, 2);
  out += " UTC";
  return out;
}

}  // namespace

std::optional<ResponseCookie> parseSetCookie(std::string_view line) {
  line = trimBlanksAndLineBreaks(line);
  const auto firstSemi = line.find(';');
  const std::string_view first = trimBlanksAndLineBreaks(line.substr(0, firstSemi));
  const auto eq = first.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view name = trimBlanksAndLineBreaks(first.substr(0, eq));
  if (!isToken(name)) {
    return std::nullopt;
  }
  // Blanks right after the '=' are kept as part of the value, since only the whole pair and the
  // name were trimmed.
  const auto value = parseCookieValue(first.substr(eq + 1), true);
  if (!value) {
    return std::nullopt;
  }
  ResponseCookie cookie;
  cookie.Name = std::string(name);
  cookie.Value = std::string(*value);

  // Without the test, npos + 1 would wrap to 0 and the name and value would be read again as an
  // attribute.
  std::string_view rest =
      firstSemi == std::string_view::npos ? std::string_view{} : line.substr(firstSemi + 1);
  bool more = firstSemi != std::string_view::npos;
  while (more) {
    const auto semi = rest.find(';');
    const std::string_view part = trimBlanksAndLineBreaks(rest.substr(0, semi));
    more = semi != std::string_view::npos;
    rest = more ? rest.substr(semi + 1) : std::string_view{};
    if (part.empty()) {
      continue;
    }
    const auto attrEq = part.find('=');
    // The name is not trimmed before its '=', so "Path =/x" yields "path " and matches nothing
    // below.
    const auto attr = printableLower(part.substr(0, attrEq));
    if (!attr) {
      continue;
    }
    // Quotes are not stripped from attributes: a quoted value fails the byte check and the
    // attribute is skipped.
    const auto attrValue = parseCookieValue(
        attrEq == std::string_view::npos ? std::string_view{} : part.substr(attrEq + 1), false);
    if (!attrValue) {
      continue;
    }
    // A repeated attribute overwrites the earlier one, and an unknown SameSite value sets it back
    // to empty.
    if (*attr == "samesite") {
      const std::string v = printableLower(*attrValue).value_or(std::string{});
      cookie.SameSite = v == "lax" ? "Lax" : v == "strict" ? "Strict" : v == "none" ? "None" : "";
    } else if (*attr == "secure") {
      // The presence of the name is enough; a value after it is not looked at beyond the byte
      // check.
      cookie.Secure = true;
    } else if (*attr == "httponly") {
      cookie.HttpOnly = true;
    } else if (*attr == "domain") {
      cookie.Domain = std::string(*attrValue);
    } else if (*attr == "path") {
      cookie.Path = std::string(*attrValue);
    } else if (*attr == "expires") {
      // An unreadable date leaves Expires empty and keeps the cookie.
      cookie.Expires = readExpires(*attrValue);
    }
  }
  return cookie;
}

std::vector<ResponseCookie> parseSetCookies(const HeaderList& answerHeaders) {
  std::vector<ResponseCookie> cookies;
  for (const auto& h : answerHeaders) {
    if (!equalsIgnoreCase(h.Name, "Set-Cookie")) {
      continue;
    }
    // Lines that do not parse are passed over; the rest keep the order of the headers, repeated
    // names included.
    if (auto cookie = parseSetCookie(h.Value)) {
      cookies.push_back(std::move(*cookie));
    }
  }
  return cookies;
}

}  // namespace engine
