#pragma once
// IdentityPools: the transports of the TLS identities that pages name, each with a connection
// pool of its own, kept by identity key (TlsIdentity::PoolKey). One registry belongs to each
// shared or insecure transport (so to one event loop, and to verification on or off).
//
// Pools are made on first use. At most `limit` are kept: past it, the least recently used idle
// ones are closed (a transport is idle when no relay holds it). A busy one is never closed, so
// while more identities than the limit are in use at once there are more pools, down to the
// limit again as they fall idle and others are asked for.
//
// Closing a pool ends its connections on the pool's own strand (posted there, as libcurl wants
// every call on its multi handle to run there); shutdown() closes every pool, those whose closing
// was posted but has not run too, and must run where Transport::shutdown may (the loop stopped).
//
// Thread safety: any thread.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

class Transport;

class IdentityPools {
 public:
  explicit IdentityPools(std::size_t limit) : Limit(limit) {}
  ~IdentityPools();
  IdentityPools(const IdentityPools&) = delete;
  IdentityPools& operator=(const IdentityPools&) = delete;

  /// The transport kept for `key`, or the one `make` makes for it now. After shutdown() every
  /// call makes a new one that is not kept.
  std::shared_ptr<Transport> acquire(const std::string& key,
                                     const std::function<std::shared_ptr<Transport>()>& make);

  /// Transports kept now.
  std::size_t size() const;

  /// Closes every pool (see the header comment). Idempotent.
  void shutdown();

 private:
  struct Entry {
    std::string Key;
    std::shared_ptr<Transport> Pool;
  };

  std::size_t Limit;
  mutable std::mutex Mutex;
  std::list<Entry> Entries;                       // most recently used first
  std::vector<std::weak_ptr<Transport>> Closing;  // closing posted to their strands
  bool ShutDown = false;
};

}  // namespace engine
