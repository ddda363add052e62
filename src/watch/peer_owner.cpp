/*
 * Asks the kernel over a netlink socket who owns one TCP socket, and reads uid and inode from the
 * reply. Addresses are first brought to one family, then a single request is sent and a single
 * datagram is received and walked message by message. Each failing step returns at once with its
 * name in Error and Uid left absent, so callers must test Uid before using the result.
 */
#include "watch/peer_owner.hpp"

#include "watch/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace engine {

namespace {

namespace ip = boost::asio::ip;

std::string systemError(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error);
}

/// An IPv4-mapped IPv6 address as IPv4: the kernel files such connections under IPv4.
ip::address plainAddress(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

/// Copies `address` into a diag address field (network byte order, 4 or 16 bytes).
void putAddress(__be32 (&field)[4], const ip::address& address) {
  // An IPv4 address fills only the first of the four words; the others keep the zeros of the
  // value-initialized request.
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  }
}

// Rounds up to a multiple of four, the boundary on which netlink messages start: 16 stays 16, 17
// becomes 20.
constexpr std::size_t align4(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}

// Header and body lie in one block, so a single send carries the whole request.
struct DiagRequest {
  nlmsghdr Header;
  inet_diag_req_v2 Body;
};

}  // namespace

unsigned engineUid() {
  return static_cast<unsigned>(::geteuid());
}

PeerOwner lookupPeerOwner(const ip::tcp::endpoint& peer, const ip::tcp::endpoint& local) {
  PeerOwner result;
  const ip::address peerAddress = plainAddress(peer.address());
  const ip::address localAddress = plainAddress(local.address());
  if (peerAddress.is_v4() != localAddress.is_v4()) {
    result.Error = "peer and local address of different families";
    return result;
  }

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) {
    result.Error = systemError("sock_diag socket", errno);
    return result;
  }
  // Set before the request goes out, because recv would otherwise block without limit if no answer
  // came. On expiry recv fails and the lookup ends with an error.
  timeval wait{};
  wait.tv_sec = 1;
  if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    result.Error = systemError("sock_diag time-out", errno);
    return result;
  }

  // The peer's own socket: its source is the peer's end, its destination ours.
  DiagRequest request{};
  request.Header.nlmsg_len = sizeof request;
  request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for one exact socket, not a listing.
  request.Header.nlmsg_flags = NLM_F_REQUEST;
  request.Header.nlmsg_seq = 1;
  request.Body.sdiag_family = static_cast<std::uint8_t>(peerAddress.is_v4() ? AF_INET : AF_INET6);
  request.Body.sdiag_protocol = IPPROTO_TCP;
  // All state bits set, so the TCP state does not narrow the query.
  request.Body.idiag_states = ~0U;
  request.Body.id.idiag_sport = htons(peer.port());
  request.Body.id.idiag_dport = htons(local.port());
  putAddress(request.Body.id.idiag_src, peerAddress);
  putAddress(request.Body.id.idiag_dst, localAddress);
  // No cookie is known, so the socket is identified by addresses and ports alone.
  request.Body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.Body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    result.Error = systemError("sock_diag request", errno);
    return result;
  }

  std::array<char, 8192> answer{};
  const ssize_t received = ::recv(diag.get(), answer.data(), answer.size(), 0);
  if (received < 0) {
    result.Error = systemError("sock_diag answer", errno);
    return result;
  }
  // The answer's messages, read field by field (the netlink macros cast in C style).
  const auto size = static_cast<std::size_t>(received);
  constexpr std::size_t headerSize = align4(sizeof(nlmsghdr));
  for (std::size_t offset = 0; offset + headerSize <= size;) {
    nlmsghdr header{};
    std::memcpy(&header, answer.data() + offset, sizeof header);
    // A length below the header size would make the body size wrap around, and a zero length would
    // never advance the loop; one past the received bytes would read beyond the answer.
    if (header.nlmsg_len < headerSize || offset + header.nlmsg_len > size) {
      break;
    }
    const char* body = answer.data() + offset + headerSize;
    const std::size_t bodySize = header.nlmsg_len - headerSize;
    if (header.nlmsg_type == NLMSG_ERROR && bodySize >= sizeof(nlmsgerr)) {
      nlmsgerr error{};
      std::memcpy(&error, body, sizeof error);
      // The kernel sends errno values negated, so -2 is reported as error 2. Zero is a plain
      // acknowledgement that carries no socket, hence a protocol error.
      result.Error = systemError("sock_diag lookup", error.error < 0 ? -error.error : EPROTO);
      return result;
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && bodySize >= sizeof(inet_diag_msg)) {
      inet_diag_msg found{};
      std::memcpy(&found, body, sizeof found);
      // Both sides are in network byte order, so the ports compare without conversion.
      if (found.id.idiag_sport == request.Body.id.idiag_sport &&
          found.id.idiag_dport == request.Body.id.idiag_dport) {
        result.Uid = found.idiag_uid;
        result.Inode = found.idiag_inode;
        return result;
      }
    }
    // Skips the padding too: a message of 18 bytes moves the offset by 20.
    offset += align4(header.nlmsg_len);
  }
  result.Error = "sock_diag lookup: no socket in the answer";
  return result;
}

}  // namespace engine
