#pragma once
// Reading of "Set-Cookie" answer lines into the cookies that the relay envelope reports. Pure and
// total: any input gives a result, nothing throws on malformed text.
//
// Rules of one line (HTTP cookie rules as mainstream HTTP clients read them):
//  - the line is trimmed of blanks (space, tab, CR, LF) and split at every ';';
//  - the first piece, trimmed, is name=value; without '=' there is no cookie. The name is trimmed
//    and must be a non-empty HTTP token. The value is taken as written (a blank right after '='
//    stays); when it is longer than one byte and enclosed in double quotes, the quotes are
//    dropped. It may then hold only bytes 0x20-0x7E other than '"', ';' and '\\': blanks and commas
//    are allowed, quoted or not. A bad name or value gives no cookie.
//  - every further piece is an attribute "name[=value]", trimmed; the name is matched without
//    regard to letter case and must be printable ASCII; the value obeys the value rule above
//    without quote stripping, and an attribute whose value breaks it is skipped (the cookie
//    stays). A later attribute of the same name replaces an earlier one.
//  - Domain and Path: the value as written (a leading dot of Domain is kept).
//  - Expires: "Mon, 02 Jan 2006 15:04:05 MST" or "Mon, 02-Jan-2006 15:04:05 MST". Weekday and
//    month names are English, letter case ignored; the weekday is not compared with the date;
//    day, minutes and seconds have two digits, hours one or two; a fraction of the second is
//    accepted. Zone: "UTC", "GMT", "GMT+h"/"GMT-h" (h up to 23, an hour offset), a signed hour
//    offset such as "+05", or an abbreviation of 3 to 5 capitals (4 and 5 letters must end in
//    'T') - all but the GMT offsets count as UTC, as cookie dates are defined in GMT. The
//    instant is printed in UTC as "Wed, 21 Oct 2026 07:28:00 UTC". Anything else, and the instant
//    0001-01-01 00:00:00 UTC (the "no time" value of the reference clients), gives an empty
//    Expires - an unreadable later Expires also clears an earlier readable one.
//  - HttpOnly, Secure: present means true, any value ignored.
//  - SameSite: "Lax", "Strict" or "None" for lax, strict or none in any letter case; any other
//    value (or none) gives the empty text.
//  - Max-Age and every other attribute are not reported.
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// One cookie that a target's answer sets, as reported in the envelope.
struct ResponseCookie {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path;
  std::string Expires;  ///< re-printed in UTC, or empty
  bool HttpOnly = false;
  bool Secure = false;
  std::string SameSite;  ///< "Lax", "Strict", "None" or empty

  bool operator==(const ResponseCookie&) const = default;
};

/// The cookie of one "Set-Cookie" line, or nullopt when the line sets none.
std::optional<ResponseCookie> parseSetCookie(std::string_view line);

/// The cookies of every "Set-Cookie" line of an answer (header name letter case ignored), in line
/// order; lines that set no cookie are passed over. An empty result means the answer sets none.
std::vector<ResponseCookie> parseSetCookies(const HeaderList& answerHeaders);

}  // namespace engine
