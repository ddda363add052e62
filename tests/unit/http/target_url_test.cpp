#include "http/target_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(TargetURL, ReadsTheWayTheClientDoes) {
  struct Case {
    const char* Text;
    const char* ParseError;  // substring, "" for none
    const char* SendError;   // substring, "" for none
    const char* URL;         // normalised form when both are empty
  };
  const Case cases[] = {
      {"http://example.com/a?b=1#f", "", "", "http://example.com/a?b=1#f"},
      {"HTTPS://Example.com:8443/x", "", "", "https://Example.com:8443/x"},
      {"http://example.com/a b?q=a b", "", "", "http://example.com/a%20b?q=a%20b"},
      {"http://example.com/\xc3\xa9", "", "", "http://example.com/%C3%A9"},
      {"http://example.com/{x}|", "", "", "http://example.com/%7Bx%7D%7C"},
      // The query goes out as written: escapes, valid or not, and every visible ASCII byte.
      {"http://example.com/?q=100%", "", "", "http://example.com/?q=100%"},
      {"http://example.com/?q=%zz&r=%41{|}", "", "", "http://example.com/?q=%zz&r=%41{|}"},
      {"http://example.com/?q=\xc3\xa9", "", "", "http://example.com/?q=%C3%A9"},
      {"http://[::1]:8080/", "", "", "http://[::1]:8080/"},
      {"http://u:p@example.com/", "", "", "http://u:p@example.com/"},
      {"example.com/path", "", "unsupported protocol scheme \"\"", ""},
      {"ftp://example.com/", "", "unsupported protocol scheme \"ftp\"", ""},
      {"http://", "", "no Host in request URL", ""},
      {"http:foo", "", "no Host in request URL", ""},
      {"http://a b.com/", "invalid character \" \" in host name", "", ""},
      {"http://example.com:abc/", "invalid port \":abc\" after host", "", ""},
      {"http://example.com/%zz", "invalid URL escape \"%zz\"", "", ""},
      {"http://example.com/\n", "invalid control character in URL", "", ""},
      {"://example.com", "missing protocol scheme", "", ""},
      {"http://[::1/", "missing ']' in host", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    ParsedURL got = parseTargetURL(c.Text);
    if (*c.ParseError != '\0') {
      EXPECT_NE(got.ParseError.find(c.ParseError), std::string::npos) << got.ParseError;
      EXPECT_TRUE(got.ParseError.starts_with("parse \"")) << got.ParseError;
      continue;
    }
    EXPECT_EQ(got.ParseError, "");
    if (*c.SendError != '\0') {
      EXPECT_NE(got.SendError.find(c.SendError), std::string::npos) << got.SendError;
      continue;
    }
    EXPECT_EQ(got.SendError, "");
    EXPECT_EQ(got.URL, c.URL);
  }
}

TEST(TargetURL, ReportsHostPortAndWhetherTheHostIsAnAddress) {
  ParsedURL name = parseTargetURL("https://API.Example.com:444/x");
  EXPECT_EQ(name.Scheme, "https");
  EXPECT_EQ(name.Host, "api.example.com");
  EXPECT_EQ(name.Port, "444");
  EXPECT_FALSE(name.HostIsIP);
  EXPECT_TRUE(parseTargetURL("http://127.0.0.1/").HostIsIP);
  EXPECT_TRUE(parseTargetURL("http://[::1]/").HostIsIP);
  EXPECT_EQ(parseTargetURL("http://[::1]/").Host, "::1");
  EXPECT_FALSE(parseTargetURL("http://1.2.3.4.5/").HostIsIP);
}

TEST(ResolveLocation, FollowsReferenceResolution) {
  struct Case {
    const char* Base;
    const char* Location;
    const char* Want;
  };
  const Case cases[] = {
      {"http://a.test/b/c/d?q", "g", "http://a.test/b/c/g"},
      {"http://a.test/b/c/d?q", "./g/", "http://a.test/b/c/g/"},
      {"http://a.test/b/c/d?q", "/g", "http://a.test/g"},
      {"http://a.test/b/c/d?q", "//other.test/x", "http://other.test/x"},
      {"http://a.test/b/c/d?q", "?y", "http://a.test/b/c/d?y"},
      {"http://a.test/b/c/d?q", "#s", "http://a.test/b/c/d?q#s"},
      {"http://a.test/b/c/d?q", "../../../g", "http://a.test/g"},
      {"http://a.test/b/c/d?q", "https://b.test/p?x=1", "https://b.test/p?x=1"},
      {"http://a.test", "next", "http://a.test/next"},
      {"http://a.test:8080/x", "/y z", "http://a.test:8080/y%20z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Base) + " + " + c.Location);
    ParsedURL got = resolveLocation(c.Base, c.Location);
    EXPECT_EQ(got.ParseError, "");
    EXPECT_EQ(got.URL, c.Want);
  }
  EXPECT_NE(resolveLocation("http://a.test/", "http://bad host/").ParseError, "");
  EXPECT_EQ(resolveLocation("http://a.test/", "ftp://x/").SendError,
            "unsupported protocol scheme \"ftp\"");
}

TEST(RedactPassword, ReplacesOnlyThePasswordAndKeepsTheRestByteForByte) {
  struct Case {
    const char* URL;
    const char* Mask;
    const char* Want;
  };
  const Case cases[] = {
      {"http://u:secret@a.test/x?p=secret", "***", "http://u:***@a.test/x?p=secret"},
      {"wss://u:pw@a.test/", "xxxxx", "wss://u:xxxxx@a.test/"},
      {"http://u:@a.test/", "***", "http://u:***@a.test/"},
      {"http://user@a.test/", "***", "http://user@a.test/"},        // no password
      {"http://a.test/u:p@x", "***", "http://a.test/u:p@x"},        // '@' in the path only
      {"HTTP://u:p@A.test/%7e", "***", "HTTP://u:***@A.test/%7e"},  // not normalised
      {"http://a b/", "***", "http://a b/"},                        // unreadable: as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(redactPassword(c.URL, c.Mask), c.Want);
  }
}

}  // namespace
}  // namespace engine
