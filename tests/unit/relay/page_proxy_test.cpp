#include "relay/page_proxy.hpp"

#include "engine/own_endpoint.hpp"

#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(PageProxy, ReadsWhatLibcurlIsGiven) {
  struct Case {
    const char* Text;
    const char* URL;
    const char* Username;
    const char* Password;
  };
  const Case cases[] = {
      {"", "", "", ""},  // a direct connection
      {"http://proxy.test:3128", "http://proxy.test:3128", "", ""},
      {"HTTP://Proxy.Test:3128/", "http://Proxy.Test:3128", "", ""},  // scheme in small letters
      {"https://proxy.test", "https://proxy.test:443", "", ""},
      {"http://proxy.test", "http://proxy.test:80", "", ""},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080", "", ""},
      {"socks5h://u:p@[::1]:1080", "socks5h://[::1]:1080", "u", "p"},
      {"socks5h://user@h.test:9", "socks5h://h.test:9", "user", ""},
      {"socks5h://:pw@h.test:9", "socks5h://h.test:9", "", "pw"},
      // Escaped ':', '@', '/', '%' and a blank come through decoded; a raw '@' before the last
      // one belongs to the password.
      {"http://a%20b:p%3Aw%40d%2F%25@h.test:1", "http://h.test:1", "a b", "p:w@d/%"},
      {"http://u:p@ss@h.test:1", "http://h.test:1", "u", "p@ss"},
      {"http://u:!$&'()*+,;=@h.test:1", "http://h.test:1", "u", "!$&'()*+,;="},
      {"http://my_proxy-1.test:65535", "http://my_proxy-1.test:65535", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    PageProxyReading r = readPageProxy(c.Text);
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Proxy.URL, c.URL);
    EXPECT_EQ(r.Proxy.Username, c.Username);
    EXPECT_EQ(r.Proxy.Password, c.Password);
  }
}

TEST(PageProxy, RefusesWhatCannotBeUsedWithoutShowingThePassword) {
  struct Case {
    const char* Text;
    const char* Error;
  };
  const Case cases[] = {
      {"socks4://h.test:1080",
       R"(invalid proxy URL "socks4://h.test:1080": unsupported proxy scheme "socks4" (use )"
       R"(http, https, socks5 or socks5h))"},
      {"ftp://u:secret@h.test",
       R"(invalid proxy URL "ftp://u:***@h.test": unsupported proxy scheme "ftp" (use http, )"
       R"(https, socks5 or socks5h))"},
      {"127.0.0.1:3128",
       R"(invalid proxy URL "127.0.0.1:3128": expected http://, https://, socks5:// or )"
       R"(socks5h:// before the proxy's host)"},
      {"localhost:3128",
       R"(invalid proxy URL "localhost:3128": expected http://, https://, socks5:// or )"
       R"(socks5h:// before the proxy's host)"},
      {"http:proxy.test",
       R"(invalid proxy URL "http:proxy.test": expected http://, https://, socks5:// or )"
       R"(socks5h:// before the proxy's host)"},
      {"http://u:secret@", R"(invalid proxy URL "http://u:***@": no host)"},
      {"http://:3128", R"(invalid proxy URL "http://:3128": no host)"},
      {"http://h.test:0", R"(invalid proxy URL "http://h.test:0": invalid port "0")"},
      {"http://h.test:65536", R"(invalid proxy URL "http://h.test:65536": invalid port "65536")"},
      {"http://h.test:", R"(invalid proxy URL "http://h.test:": invalid port "")"},
      {"http://h.test:x", R"(invalid proxy URL "http://h.test:x": invalid port ":x" after host)"},
      {"http://h.test/path",
       R"(invalid proxy URL "http://h.test/path": a proxy URL has no path, query or fragment)"},
      {"http://u:secret@h.test/?q",
       R"(invalid proxy URL "http://u:***@h.test/?q": a proxy URL has no path, query or )"
       R"(fragment)"},
      {"http://h.test#f",
       R"(invalid proxy URL "http://h.test#f": a proxy URL has no path, query or fragment)"},
      {"http://h_<x>.test", R"(invalid proxy URL "http://h_<x>.test": invalid host "h_<x>.test")"},
      {"http://[::g]:1", R"(invalid proxy URL "http://[::g]:1": invalid host "[::g]")"},
      {"http://u:sec%zzret@h.test",
       R"(invalid proxy URL "http://u:***@h.test": invalid escape in the user name or password)"},
      {"http://u:sec%00ret@h.test",
       R"(invalid proxy URL "http://u:***@h.test": invalid escape in the user name or password)"},
      // Unreadable texts: the reader's reason may quote a piece of a mangled user information,
      // so it is given only when the text holds no '@'.
      {"http://u:sec/ret@h.test:1",
       R"(invalid proxy URL "http://***@h.test:1": the URL cannot be read)"},
      {"http://u:sec ret@h.test",
       R"(invalid proxy URL "http://***@h.test": the URL cannot be read)"},
      {"http://u:12/w@h.test",  // reads as port 12 and a path: the '@' still hides the rest
       R"(invalid proxy URL "http://***@h.test": a proxy URL has no path, query or fragment)"},
      {"http://u:0/w@h.test", R"(invalid proxy URL "http://***@h.test": invalid port)"},
      {"u:pa://ss@h.test",
       R"(invalid proxy URL "***@h.test": expected http://, https://, socks5:// or socks5h:// )"
       R"(before the proxy's host)"},
      {"http:/u:secret@h.test",
       R"(invalid proxy URL "***@h.test": expected http://, https://, socks5:// or socks5h:// )"
       R"(before the proxy's host)"},
      {"http://h test:1",
       R"(invalid proxy URL "http://h test:1": invalid character " " in host name)"},
      {"http://h.test\n",
       "invalid proxy URL \"http://h.test\n\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    PageProxyReading r = readPageProxy(c.Text);
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Error.find("secret"), std::string::npos);
    EXPECT_EQ(r.Error.find("sec"), std::string::npos);
  }
}

/// Sets the engine's endpoint for one test and clears it after.
class OwnEndpoint : public testing::Test {
 protected:
  void TearDown() override { setOwnEndpoint("", 0); }
};

TEST_F(OwnEndpoint, ProxiedTargetsThatComeBackToTheEngine) {
  struct Case {
    const char* URL;
    bool Engine;
  };
  const Case cases[] = {
      {"http://127.0.0.1:10533/health", true},
      {"http://LOCALHOST:10533/", true},
      {"http://app.localhost:10533/", true},
      {"http://0.0.0.0:10533/", true},
      {"http://[::ffff:127.0.0.1]:10533/", true},
      {"http://127.0.0.1:10534/", false},    // another port
      {"http://127.0.0.2:10533/", false},    // another address: the engine does not listen there
      {"http://127.0.0.1/", false},          // port 80
      {"https://localhost/", false},         // port 443
      {"http://engine.test:10533/", false},  // the proxy resolves other names
      {"http://notlocalhost:10533/", false},
  };
  setOwnEndpoint("127.0.0.1", 10533);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    ParsedURL target = parseTargetURL(c.URL);
    ASSERT_EQ(target.ParseError + target.SendError, "");
    EXPECT_EQ(proxiedTargetIsEngine(target), c.Engine);
  }
  setOwnEndpoint("127.0.0.1", 80);
  EXPECT_TRUE(proxiedTargetIsEngine(parseTargetURL("http://localhost/")));
  EXPECT_FALSE(proxiedTargetIsEngine(parseTargetURL("https://localhost/")));
}

}  // namespace
}  // namespace engine
