#include "relay/server_name.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ServerName, NamesTheServerWhileTheConnectionGoesToTheURLsHost) {
  struct Case {
    const char* URL;
    const char* ServerName;
    const char* Sent;  // nullptr: the hop goes as it is
    const char* ConnectTo;
    const char* HostHeader;
  };
  const Case cases[] = {
      {"https://10.0.0.5/v1/items?page=2#top", "api.internal",
       "https://api.internal/v1/items?page=2#top", "api.internal::10.0.0.5:", "10.0.0.5"},
      {"https://10.0.0.5:8443/", "api.internal", "https://api.internal:8443/",
       "api.internal::10.0.0.5:", "10.0.0.5:8443"},
      // The default port is not part of the Host header, as libcurl writes it.
      {"https://10.0.0.5:443/", "api.internal", "https://api.internal:443/",
       "api.internal::10.0.0.5:", "10.0.0.5"},
      {"https://user:pw@Host.Example/a", "api.internal", "https://user:pw@api.internal/a",
       "api.internal::host.example:", "host.example"},
      {"https://[::1]:9443/", "api.internal", "https://api.internal:9443/",
       "api.internal::[::1]:", "[::1]:9443"},
      {"https://api.internal/", "::1", "https://[::1]/", "[::1]::api.internal:", "api.internal"},
      {"https://10.0.0.5/", "10.0.0.6", "https://10.0.0.6/", "10.0.0.6::10.0.0.5:", "10.0.0.5"},
      // No TLS, nothing to name or verify.
      {"http://10.0.0.5/", "api.internal", nullptr, nullptr, nullptr},
      {"https://10.0.0.5/", "", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL + std::string(" as ") + c.ServerName);
    ParsedURL url = parseTargetURL(c.URL);
    ASSERT_EQ(url.ParseError + url.SendError, "");
    auto named = namedHop(url, url.Host, c.ServerName);
    if (c.Sent == nullptr) {
      EXPECT_FALSE(named.has_value());
      continue;
    }
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->URL, c.Sent);
    EXPECT_EQ(named->ConnectTo, c.ConnectTo);
    EXPECT_EQ(named->HostHeader, c.HostHeader);
  }
}

TEST(ServerName, BelongsToTheHostOfThePagesURLAlone) {
  // A redirect from 10.0.0.5 to another host verifies that host's own name.
  ParsedURL other = parseTargetURL("https://cdn.example/file");
  EXPECT_FALSE(namedHop(other, "10.0.0.5", "api.internal").has_value());
  // Back on the first host, on any port, the name applies again.
  ParsedURL back = parseTargetURL("https://10.0.0.5:9000/next");
  EXPECT_TRUE(namedHop(back, "10.0.0.5", "api.internal").has_value());
}

}  // namespace
}  // namespace engine
