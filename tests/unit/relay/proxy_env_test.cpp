#include "relay/proxy_env.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ProxyChoice, NoProxyMatching) {
  struct Case {
    const char* NoProxy;
    const char* Host;
    const char* Port;
    bool Exempt;
  };
  const Case cases[] = {
      {"", "example.com", "80", false},
      {"*", "example.com", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "80", false},
      {".example.com", "example.com", "80", false},
      {".example.com", "api.example.com", "80", true},
      {"*.example.com", "api.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      {" foo.test , EXAMPLE.com ", "example.com", "80", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"192.168.1.5:99", "192.168.1.5", "80", false},
      {"2001:db8::/32", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::1", "443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.NoProxy) + " vs " + c.Host + ":" + c.Port);
    EXPECT_EQ(matchesNoProxy(c.NoProxy, c.Host, c.Port), c.Exempt);
  }
}

TEST(ProxyChoice, PerSchemeLoopbackAndDefaults) {
  ProxyEnvironment env;
  env.HTTPProxy = "127.0.0.1:3128";
  env.HTTPSProxy = "https://secure.proxy:8443";
  env.NoProxy = "internal.test";
  EXPECT_EQ(proxyForTarget(env, "http", "api.example.test", ""), "http://127.0.0.1:3128");
  EXPECT_EQ(proxyForTarget(env, "https", "api.example.test", ""), "https://secure.proxy:8443");
  EXPECT_EQ(proxyForTarget(env, "http", "internal.test", ""), "");
  EXPECT_EQ(proxyForTarget(env, "http", "localhost", "8080"), "");
  EXPECT_EQ(proxyForTarget(env, "http", "127.4.5.6", ""), "");
  EXPECT_EQ(proxyForTarget(env, "http", "::1", ""), "");
  env.HTTPSProxy.clear();
  EXPECT_EQ(proxyForTarget(env, "https", "api.example.test", ""), "");
  env.HTTPProxy = "socks5h://p:1080";
  EXPECT_EQ(proxyForTarget(env, "http", "api.example.test", ""), "socks5h://p:1080");
  EXPECT_TRUE(isLoopbackTarget("LOCALHOST"));
  EXPECT_TRUE(isLoopbackTarget("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackTarget("128.0.0.1"));
}

}  // namespace
}  // namespace engine
