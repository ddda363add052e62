/*
 * Registers the address and port the engine listens on, then asks whether a socket address would
 * lead back to it. The registered endpoint is shared by the whole process, so each case sets it
 * before asking, and the test overwrites it at the end for the tests that run later.
 */
#include "engine/own_endpoint.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace engine {
namespace {

/// `address` and `port` as the sockaddr a connect would be given.
bool reachesEngine(const std::string& address, std::uint16_t port) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return isOwnEndpoint(reinterpret_cast<const sockaddr*>(&v4));
  }
  EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr), 1) << address;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  return isOwnEndpoint(reinterpret_cast<const sockaddr*>(&v6));
}

TEST(OwnEndpoint, MatchesTheListenerByAddressFormAndPort) {
  struct Case {
    const char* Bound;
    const char* Address;
    std::uint16_t Port;
    bool Own;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 5000, true},
      {"127.0.0.1", "127.0.0.1", 5001, false},
      {"127.0.0.1", "0.0.0.0", 5000, true},
      {"127.0.0.1", "127.0.0.2", 5000, false},  // another loopback address, not the listener's
      {"127.0.0.1", "::ffff:127.0.0.1", 5000, true},
      {"127.0.0.1", "::ffff:0.0.0.0", 5000, true},
      {"127.0.0.1", "::1", 5000, false},
      {"::1", "::1", 5000, true},
      {"::1", "::", 5000, true},
      {"::1", "127.0.0.1", 5000, false},
      {"not an address", "127.0.0.1", 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Bound) + " / " + c.Address + ":" + std::to_string(c.Port));
    setOwnEndpoint(c.Bound, 5000);
    EXPECT_EQ(reachesEngine(c.Address, c.Port), c.Own);
  }
  setOwnEndpoint("127.0.0.1", 5000);
  EXPECT_EQ(ownEndpointText(), "127.0.0.1:5000");
  setOwnEndpoint("::1", 5000);
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(ownEndpointText(), "[::1]:5000");
  EXPECT_FALSE(isOwnEndpoint(nullptr));
  setOwnEndpoint("", 0);
}

}  // namespace
}  // namespace engine
