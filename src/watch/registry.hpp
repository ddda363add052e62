#pragma once
// The watch registry and its route: POST /watch-spec registers a local file (checked to exist
// and to be a regular API description file within the size cap, watched_file_rules.hpp), replaces
// any earlier watch of the same path text, and starts the file's watcher loop.
#include "engine/async_mutex.hpp"
#include "engine/stop_signal.hpp"
#include "http/exchange.hpp"
#include "watch/file_status.hpp"
#include "watch/watched_file_rules.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace engine {

class WsHub;

/// One watched file, shared by the registry (until replaced) and by its loop (until it ends).
/// FilePath, CollectionID and StopChan never change after creation; LastModTime has one writer at
/// a time (the route before the loop starts, the loop afterwards), so no field needs a lock.
struct WatchedFile {
  std::string FilePath;      ///< the path exactly as the request gave it; the registry key
  std::string CollectionID;  ///< the page's collection identifier, passed through unchanged
  FileTime LastModTime;      ///< the modification time last seen, at full resolution
  StopSignal StopChan;       ///< ends the loop; fired at most once, when the entry is replaced
};

/// Most files watched at once. Each costs a status query per second; a registration of a new
/// path beyond it gets 429, while a path already watched can still be registered again.
inline constexpr std::size_t maxWatchedFiles = 1000;

/// The registry: at most one entry per path text (compared exactly, nothing normalised), at most
/// Limit entries. Entries leave only when a registration of the same path replaces them. Mutex
/// is held by a registration from its lookup until its answer is written; watcher loops never
/// take it. Registrations come from connections on any event loop: Files is read and changed
/// only under Mutex; Count follows its size for readers that must not wait for the lock.
struct WatchRegistry {
  AsyncMutex Mutex;
  std::map<std::string, std::shared_ptr<WatchedFile>> Files;
  std::size_t Limit = maxWatchedFiles;
  std::atomic<std::size_t> Count{0};  ///< Files.size() as of the last registration; any thread
  /// Which files may be watched; set once at start-up, shared with every watcher loop.
  std::shared_ptr<const SpecFileRules> Rules =
      std::make_shared<const SpecFileRules>(specFileRules());
};

/// Largest request body /watch-spec reads; a longer body gets the 400 answer.
inline constexpr std::int64_t maxWatchSpecBodyBytes = 1024 * 1024;

/// Starts the watcher loop of a new entry as a task of its own.
using WatchLoopStarter = std::function<void(std::shared_ptr<WatchedFile>)>;

/// Handler of POST /watch-spec (behind the CORS layer), on the process's `registry`, with loops
/// started by startFileWatcherLoop on the request's executor, broadcasting to `hub`. A path whose
/// name has no accepted ending is refused with 400 before anything touches the file system; a
/// missing file gets 404; a file under /proc, /sys or /dev, one that is not a regular file, one
/// whose real name has no accepted ending and one past the cap get 400 (watched_file_rules.hpp has
/// the texts).
boost::asio::awaitable<void> handleWatchSpec(ResponseWriter& w, Request& r, WatchRegistry& registry,
                                             WsHub& hub);

/// The same on a given registry and loop starter (tests use their own).
boost::asio::awaitable<void> handleWatchSpecIn(ResponseWriter& w, Request& r,
                                               WatchRegistry& registry, WatchLoopStarter startLoop);

}  // namespace engine
