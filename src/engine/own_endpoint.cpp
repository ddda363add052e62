/*
 * Keeps one process-wide endpoint record behind a mutex and compares socket addresses with it.
 * Recording parses the literal into network-order bytes and builds its display text; each query
 * works on a copy taken under the lock, so the comparison itself runs unlocked. Until a valid
 * literal is recorded, no address matches.
 */
#include "engine/own_endpoint.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace engine {

namespace {

struct Endpoint {
  bool Set = false;
  bool V6 = false;
  std::array<unsigned char, 16> Address{};  // 4 bytes used for IPv4
  std::uint16_t Port = 0;
  std::string Text;
};

std::mutex endpointMutex;
Endpoint ownEndpoint;

Endpoint current() {
  std::lock_guard lock(endpointMutex);
  return ownEndpoint;
}

bool allZero(const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

/// The 4 address bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), or nullptr.
const unsigned char* mappedV4(const in6_addr& a) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The result points into the caller's `a`, so it is valid only as long as that address is.
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0 ? a.s6_addr + 12 : nullptr;
}

}  // namespace

void setOwnEndpoint(const std::string& address, std::uint16_t port) {
  Endpoint e;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    e.Set = true;
    std::memcpy(e.Address.data(), &v4, 4);
    e.Text = address + ":" + std::to_string(port);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    e.Set = true;
    e.V6 = true;
    std::memcpy(e.Address.data(), &v6, 16);
    e.Text = "[" + address + "]:" + std::to_string(port);
  }
  // With neither parse successful, Set is still false and Text empty, so the port stored here is
  // never compared.
  e.Port = port;
  std::lock_guard lock(endpointMutex);
  ownEndpoint = e;
}

bool isOwnEndpoint(const sockaddr* address) {
  if (address == nullptr) {
    return false;
  }
  Endpoint e = current();
  if (!e.Set) {
    return false;
  }
  if (address->sa_family == AF_INET) {
    // Copied into a typed local rather than read through the generic pointer; the caller's storage
    // must hold a full sockaddr_in.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    if (ntohs(in.sin_port) != e.Port || e.V6) {
      return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in.sin_addr);
    return std::memcmp(bytes, e.Address.data(), 4) == 0 || allZero(bytes, 4);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    if (ntohs(in6.sin6_port) != e.Port) {
      return false;
    }
    if (e.V6) {
      return std::memcmp(in6.sin6_addr.s6_addr, e.Address.data(), 16) == 0 ||
             allZero(in6.sin6_addr.s6_addr, 16);
    }
    const unsigned char* v4 = mappedV4(in6.sin6_addr);
    return v4 != nullptr && (std::memcmp(v4, e.Address.data(), 4) == 0 || allZero(v4, 4));
  }
  return false;
}

std::string ownEndpointText() {
  return current().Text;
}

std::string ownEndpointRefusal() {
  return "the target " + ownEndpointText() +
         " is this engine's own listening address; the engine does not relay to itself";
}

}  // namespace engine
