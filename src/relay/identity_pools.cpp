#include "relay/identity_pools.hpp"

#include "relay/transport.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace engine {

namespace {

/// Ends the transport's connections on its pool's strand; a pool never made has none.
void closeOnStrand(std::shared_ptr<Transport> transport) {
  if (!transport->hasPool()) {
    return;
  }
  auto strand = transport->pool()->strand();
  boost::asio::post(strand, [transport = std::move(transport)] { transport->shutdown(); });
}

}  // namespace

IdentityPools::~IdentityPools() {
  shutdown();
}

std::shared_ptr<Transport> IdentityPools::acquire(
    const std::string& key, const std::function<std::shared_ptr<Transport>()>& make) {
  std::vector<std::shared_ptr<Transport>> closing;
  std::shared_ptr<Transport> chosen;
  {
    std::lock_guard lock(Mutex);
    if (ShutDown) {
      return make();
    }
    auto found = std::find_if(Entries.begin(), Entries.end(),
                              [&key](const Entry& entry) { return entry.Key == key; });
    if (found != Entries.end()) {
      Entries.splice(Entries.begin(), Entries, found);
    } else {
      Entries.push_front({key, make()});
    }
    chosen = Entries.front().Pool;
    // Copies are handed out only here, under the lock: a count of one (the registry's own) means
    // that no relay holds the transport, and none can take it meanwhile.
    for (auto it = std::prev(Entries.end()); Entries.size() > Limit && it != Entries.begin();) {
      auto older = std::prev(it);
      if (it->Pool.use_count() == 1) {
        closing.push_back(std::move(it->Pool));
        Entries.erase(it);
      }
      it = older;
    }
    std::erase_if(Closing, [](const std::weak_ptr<Transport>& pool) { return pool.expired(); });
    for (const auto& pool : closing) {
      Closing.push_back(pool);
    }
  }
  for (auto& pool : closing) {
    closeOnStrand(std::move(pool));
  }
  return chosen;
}

std::size_t IdentityPools::size() const {
  std::lock_guard lock(Mutex);
  return Entries.size();
}

void IdentityPools::shutdown() {
  std::vector<std::shared_ptr<Transport>> pools;
  {
    std::lock_guard lock(Mutex);
    ShutDown = true;
    for (Entry& entry : Entries) {
      pools.push_back(std::move(entry.Pool));
    }
    Entries.clear();
    for (const auto& pool : Closing) {
      if (auto open = pool.lock()) {
        pools.push_back(std::move(open));
      }
    }
    Closing.clear();
  }
  for (const auto& pool : pools) {
    pool->shutdown();
  }
}

}  // namespace engine
