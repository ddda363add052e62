#include "relay/cookies.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {

// Readable failure messages for cookie comparisons.
void PrintTo(const ResponseCookie& c, std::ostream* os) {
  *os << "{" << c.Name << "|" << c.Value << "|" << c.Domain << "|" << c.Path << "|" << c.Expires
      << "|" << c.HttpOnly << c.Secure << "|" << c.SameSite << "}";
}

namespace {

ResponseCookie nv(std::string name, std::string value) {
  ResponseCookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

struct LineCase {
  std::string Line;
  std::optional<ResponseCookie> Want;
};

TEST(ParseSetCookie, NameAndValue) {
  const std::vector<LineCase> cases = {
      {"a=b", nv("a", "b")},
      {"  a=b  ", nv("a", "b")},
      {"a=", nv("a", "")},
      {"a=\"\"", nv("a", "")},
      {"a=\"b c\"", nv("a", "b c")},
      {"a=\"b\"c\"", std::nullopt},
      {"a=b c", nv("a", "b c")},  // blanks and commas are allowed unquoted too
      {"a=b,c", nv("a", "b,c")},
      {"a = b", nv("a", " b")},  // the name is trimmed, the value is taken as written
      {"a=x=y", nv("a", "x=y")},
      {"__Host-id=1!#$%&'()*+-./:<>?@[]^_`{|}~", nv("__Host-id", "1!#$%&'()*+-./:<>?@[]^_`{|}~")},
      {"a=\"", std::nullopt},
      {"a=\"b", std::nullopt},
      {"a=b\"", std::nullopt},
      {"a=b\\c", std::nullopt},
      {"a=b\tc", std::nullopt},
      {"a=\xC3\xA9", std::nullopt},
      {"a=b\x7F", std::nullopt},
      {"a", std::nullopt},
      {"=b", std::nullopt},
      {"a b=c", std::nullopt},
      {"a,b=c", std::nullopt},
      {"a;b=c", std::nullopt},
      {"\xC3\xA9=c", std::nullopt},
      {"", std::nullopt},
      {" ; ", std::nullopt},
      {";a=b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSetCookie(c.Line), c.Want) << c.Line;
  }
}

TEST(ParseSetCookie, Attributes) {
  auto with = [](auto change) {
    ResponseCookie c = nv("a", "b");
    change(c);
    return std::optional<ResponseCookie>(c);
  };
  const std::vector<LineCase> cases = {
      {"a=b; Domain=.example.com; Path=/x; HttpOnly; Secure; SameSite=LAX", with([](auto& c) {
         c.Domain = ".example.com";
         c.Path = "/x";
         c.HttpOnly = true;
         c.Secure = true;
         c.SameSite = "Lax";
       })},
      {"a=b;dOmAiN=x.com;PATH=/;httponly;SECURE", with([](auto& c) {
         c.Domain = "x.com";
         c.Path = "/";
         c.HttpOnly = true;
         c.Secure = true;
       })},
      {"a=b; SameSite=strict", with([](auto& c) { c.SameSite = "Strict"; })},
      {"a=b; SameSite=None", with([](auto& c) { c.SameSite = "None"; })},
      {"a=b; SameSite=Relaxed", with([](auto&) {})},
      {"a=b; SameSite", with([](auto&) {})},
      {"a=b; SameSite=Lax; SameSite=bogus", with([](auto&) {})},
      {"a=b; Max-Age=10; Foo=bar; Partitioned", with([](auto&) {})},
      {"a=b; Secure=no; HttpOnly=1", with([](auto& c) {
         c.Secure = true;
         c.HttpOnly = true;
       })},
      {"a=b; Path=/x; Path=/y", with([](auto& c) { c.Path = "/y"; })},
      // An attribute whose value breaks the value rule is skipped; the cookie stays.
      {"a=b; Path=\"/x\"", with([](auto&) {})},
      {"a=b; Domain=x.com; Domain=a\\b.com", with([](auto& c) { c.Domain = "x.com"; })},
      {"a=b; Path =/x", with([](auto&) {})},  // attribute name "path " matches nothing
      {"a=b; Path= /x", with([](auto& c) { c.Path = " /x"; })},
      {"a=b; Sec\xC3\xA9ure", with([](auto&) {})},
      {"a=b;;; ;Secure;", with([](auto& c) { c.Secure = true; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSetCookie(c.Line), c.Want) << c.Line;
  }
}

TEST(ParseSetCookie, Expires) {
  struct Case {
    std::string Attribute;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"Wed, 21 Oct 2026 07:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 21-Oct-2026 07:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      // The weekday must be a weekday name, but it is not compared with the date.
      {"Mon, 21 Oct 2026 07:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Xyz, 21 Oct 2026 07:28:00 GMT", ""},
      {"2026-10-21", ""},
      {"wed, 21 oct 2026 07:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed,  21   Oct 2026  07:28:00   GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed,21 Oct 2026 07:28:00 GMT", ""},
      {"Wed, 21 Oct 2026 07:28:00 UTC", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00 PST", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00 CEST", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00 +05", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00 GMT+2", "Wed, 21 Oct 2026 05:28:00 UTC"},
      {"Wed, 21 Oct 2026 01:28:00 GMT+2", "Tue, 20 Oct 2026 23:28:00 UTC"},
      {"Wed, 21 Oct 2026 23:28:00 GMT-1", "Thu, 22 Oct 2026 00:28:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00 GMT+24", ""},
      {"Wed, 21 Oct 2026 07:28:00 gmt", ""},
      {"Wed, 21 Oct 2026 07:28:00 GM", ""},
      {"Wed, 21 Oct 2026 07:28:00 ABCD", ""},
      {"Wed, 21 Oct 2026 07:28:00", ""},
      {"Wed, 21 Oct 2026 07:28:00 GMT extra", ""},
      {"Wed, 21 Oct 2026 07:28:00 UTC+1", ""},
      {"Wed, 21 Oct 2026 7:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00.125 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Wed, 1 Oct 2026 07:28:00 GMT", ""},
      {"Wed, 21 Oct 26 07:28:00 GMT", ""},
      {"Wed, 21 Oct 2026 07:28 GMT", ""},
      {"Wed, 21 Oct 2026 24:00:00 GMT", ""},
      {"Wed, 21 Oct 2026 07:60:00 GMT", ""},
      {"Wed, 31 Sep 2026 07:28:00 GMT", ""},
      {"Wed, 29 Feb 2026 07:28:00 GMT", ""},
      {"Sun, 29 Feb 2024 00:00:00 GMT", "Thu, 29 Feb 2024 00:00:00 UTC"},
      {"Wed, 21 Oct 2026 07:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 UTC"},
      {"Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01 Jan 1970 00:00:00 UTC"},
      {"Sat, 01 Jan 0000 00:00:00 GMT", "Sat, 01 Jan 0000 00:00:00 UTC"},
      {"Mon, 01 Jan 0001 00:00:00 GMT", ""},  // the clients' "no time" value
      {"Mon, 01 Jan 0001 00:00:00.5 GMT", "Mon, 01 Jan 0001 00:00:00 UTC"},
      {"Fri, 31 Dec 9999 23:00:00 GMT-5", "Sat, 01 Jan 10000 04:00:00 UTC"},
      {"Sat, 01 Jan 0000 00:00:00 GMT+1", "Fri, 31 Dec -0001 23:00:00 UTC"},
  };
  for (const auto& c : cases) {
    const auto cookie = parseSetCookie("a=b; Expires=" + c.Attribute);
    ASSERT_TRUE(cookie.has_value()) << c.Attribute;
    EXPECT_EQ(cookie->Expires, c.Want) << c.Attribute;
  }
}

TEST(ParseSetCookie, LaterExpiresReplacesEarlier) {
  EXPECT_EQ(parseSetCookie("a=b; Expires=Wed, 21 Oct 2026 07:28:00 GMT; expires=soon")->Expires,
            "");
  // A value that breaks the value rule is skipped and leaves the earlier one.
  EXPECT_EQ(parseSetCookie("a=b; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Expires=\"x\"")->Expires,
            "Wed, 21 Oct 2026 07:28:00 UTC");
}

TEST(ParseSetCookies, EveryLineInOrderAnyHeaderCase) {
  const HeaderList answer = {
      {"Set-Cookie", "a=1; Path=/"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"},
      {"SET-COOKIE", "broken"},      {"Set-Cookie2", "x=9"},         {"Set-Cookie", "c=3, d=4"},
  };
  const auto cookies = parseSetCookies(answer);
  ASSERT_EQ(cookies.size(), 3U);
  EXPECT_EQ(cookies[0].Name, "a");
  EXPECT_EQ(cookies[0].Path, "/");
  EXPECT_EQ(cookies[1].Name, "b");
  EXPECT_EQ(cookies[2].Name, "c");
  EXPECT_EQ(cookies[2].Value, "3, d=4");  // one line is one cookie, commas included
  EXPECT_TRUE(parseSetCookies({{"Content-Type", "text/plain"}}).empty());
}

// Arbitrary bytes never crash the parser, and what comes out obeys the cookie rules.
TEST(ParseSetCookie, SurvivesArbitraryInput) {
  const std::string alphabet =
      std::string("ab=;\" \t,\\-:+.0123GMTUCWedOct\x7F\xC3\xA9\r\n") + std::string(1, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::vector<std::string> seeds = {"a=b; Expires=Wed, 21 Oct 2026 07:28:00 GMT",
                                          "a=\"b\"; SameSite=Lax; Domain=x",
                                          "a=b; Expires=Wed, 21-Oct-2026 1"};
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[next() % seeds.size()];
    const int edits = static_cast<int>(next() % 6);
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = next() % (line.size() + 1);
      switch (next() % 3) {
        case 0:
          line.insert(at, 1, alphabet[next() % alphabet.size()]);
          break;
        case 1:
          line.erase(std::min(at, line.size() - 1), 1);
          break;
        default:
          line.resize(at);
          break;
      }
    }
    const auto cookie = parseSetCookie(line);
    if (!cookie) {
      continue;
    }
    EXPECT_FALSE(cookie->Name.empty()) << line;
    for (char ch : cookie->Value) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\') << line;
    }
    EXPECT_TRUE(cookie->Expires.empty() || cookie->Expires.ends_with(" UTC")) << line;
  }
}

}  // namespace
}  // namespace engine
