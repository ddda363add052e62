#pragma once
// Which local OS user owns the other end of a loopback TCP connection. The engine's port is
// shared by every user of the machine; a route that hands out the engine user's data checks that
// the connecting process runs as that user.
//
// Linux: the kernel's socket table is asked through NETLINK_SOCK_DIAG (inet_diag) for the TCP
// socket whose source is the peer's address and port and whose destination is ours, and the
// owner's uid and the socket's inode are read from its answer. IPv4, IPv6 and IPv4-mapped IPv6
// endpoints are handled. The lookup is one request and one answer on a kernel socket, bounded by a
// one-second receive time-out; it blocks the calling thread for that long at most.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace engine {

struct PeerOwner {
  std::optional<unsigned> Uid;  ///< the owner of the peer's socket; absent when the lookup failed
  std::uint64_t Inode = 0;      ///< the peer socket's inode (socket_process.hpp); 0 when unknown
  std::string Error;            ///< why the lookup failed
};

/// The owner of the socket at `peer` that is connected to `local` (the two ends of one accepted
/// connection, as seen from the engine's side).
PeerOwner lookupPeerOwner(const boost::asio::ip::tcp::endpoint& peer,
                          const boost::asio::ip::tcp::endpoint& local);

/// The engine's own user: the effective uid of the process.
unsigned engineUid();

}  // namespace engine
