#pragma once
// The connection pools of one transport: one libcurl pool per event loop, each driven by its own
// loop, all made together on the first use of any (so the first transfer to each further peer
// opens no descriptor of a pool's own). Every connection to a peer (a target's scheme, host and
// port, or the proxy a transfer goes through) lives in one pool, picked by the peer: so a peer's
// connections are reused and held to the per-host cap together, whichever loop serves the page that
// asks, while different peers spread over the loops. A transfer whose pool is on another loop than
// its page's connection reaches it through the pool's strand, as the transfer API allows from any
// thread.
//
// Limits: each pool has the transport's whole limits. A peer is only ever in one pool, so the
// engine holds at most 128 connections per host, as with one loop; idle connections of different
// peers in different pools add up, to 256 per loop at most.
#include "relay/curl_multi.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace engine {

/// The text that names the peer of a transfer's connection: `proxy` when the transfer goes
/// through one, else the target's scheme, host and port (the scheme's port when none is written,
/// so "http://a" and "http://a:80" are one peer).
std::string poolPeer(std::string_view scheme, std::string_view host, std::string_view port,
                     std::string_view proxy);

/// Which of `pools` pools holds the connections to `peer`. The same peer always gets the same
/// pool in one process.
std::size_t poolIndex(std::string_view peer, std::size_t pools);

class LoopPools {
 public:
  /// One pool per executor (at least one), each with `limits`, none made yet.
  LoopPools(const std::vector<boost::asio::io_context::executor_type>& loops, PoolLimits limits);

  /// Pool `index`. The pools are made (and libcurl set up, once per process) on first use:
  /// libcurl's set-up takes a few milliseconds that start-up need not wait for. Any thread.
  const std::shared_ptr<CurlMulti>& at(std::size_t index) const;

  /// The pool of `peer` (see poolPeer). Any thread.
  const std::shared_ptr<CurlMulti>& forPeer(std::string_view peer) const {
    return at(poolIndex(peer, Loops.size()));
  }

  std::size_t size() const { return Loops.size(); }

  /// Whether the pools have been made. Any thread.
  bool made() const noexcept { return Made; }

  /// Outbound sockets open right now (none before the pools are made). Any thread.
  std::size_t openSockets() const;

  /// Shuts down every pool, if they were made (CurlMulti::shutdown): call when no event loop runs
  /// any more, before the io_contexts are destroyed.
  void shutdown();

 private:
  PoolLimits Limits;
  std::vector<boost::asio::io_context::executor_type> Loops;
  mutable std::once_flag Once;
  mutable std::atomic<bool> Made{false};
  mutable std::vector<std::shared_ptr<CurlMulti>> Pools;  // written once, under Once
};

}  // namespace engine
