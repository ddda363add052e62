/*
 * Checks which Host values count as loopback: a few exact names, in any letter case, with an
 * optional numeric port.
 */
#include "http/host_check.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(LoopbackHost, AcceptsLoopbackNamesOnly) {
  struct Case {
    const char* Host;
    bool Allowed;
  };
  // An empty host is accepted. The IPv6 address needs its brackets, and after them only a port may
  // follow.
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"LOCALHOST:10533", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]", true},
      {"[::1]:10533", true},
      {"attacker.example", false},
      {"attacker.example:10533", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.2", false},
      {"localhost:abc", false},
      {"[::1]x", false},
      {"[::1", false},
      {"::1", false},
      {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackHost(c.Host), c.Allowed) << c.Host;
  }
}

}  // namespace
}  // namespace engine
