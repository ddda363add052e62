#pragma once
// Which local process holds a socket, found by the socket's inode number (as sock_diag reports
// it): the descriptor tables under /proc/<pid>/fd name a socket as "socket:[INODE]". Only the
// processes of one user are looked at (their tables are readable by that user); this process
// first. Blocking calls on /proc, no Asio; one search reads every descriptor link of the user's
// processes at most, a few milliseconds on a desktop.
#include "watch/engine_peer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

struct SocketOwnerSearch {
  std::optional<ProcessImage> Owner;  ///< a process holding the socket; absent when none found
  std::string Error;                  ///< why none was found
};

/// A process of user `uid` that holds the socket with inode `inode`. Inode 0 (a socket the
/// kernel no longer files under a process), an unreadable /proc and a socket that no process of
/// the user holds all give no owner.
SocketOwnerSearch findSocketOwner(std::uint64_t inode, unsigned uid);

/// What process `pid` runs, read from /proc/<pid>/exe.
ProcessImage processImage(int pid);

}  // namespace engine
