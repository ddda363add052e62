#pragma once
// CurlMulti: one libcurl multi handle (one outbound connection pool) driven by the engine's Asio
// event loop. The only caller of libcurl's multi API.
//
// Ownership and threads:
//  - every call on the multi handle and on the easy handles it holds runs on `strand()`;
//    other threads reach it only through asio::post to that strand;
//  - curl's socket callback keeps one SocketWatch (a posix::stream_descriptor on the raw fd) per
//    socket that curl wants watched; curl owns and closes every fd. A socket opened through the
//    pool's open hook stays registered with the event loop while curl keeps its connection idle
//    (CURL_POLL_REMOVE only cancels the waits), and is release()d by the close hook right before
//    curl closes it: a reused connection costs no epoll registration. Other sockets (such as a
//    resolver's) are release()d on CURL_POLL_REMOVE, since curl may close them without the hook;
//  - curl's timer callback arms one steady_timer; both callbacks only schedule work, they never
//    call curl themselves;
//  - after each curl_multi_socket_action the finished transfers are drained from
//    curl_multi_info_read, removed, and told through Transfer::onFinished.
//  - every open outbound socket (pooled idle connections included) holds a LiveTask guard, so
//    the health report counts pooled connections.
//
// Shutdown: shutdown() removes every easy handle and calls curl_multi_cleanup while the watches
// and the timer still exist; it must run on the strand or while no event-loop thread runs, and
// before the io_context is destroyed.
#include "engine/live_tasks.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace engine {

class Transfer;
struct SocketWatch;

/// Connection limits of one pool.
struct PoolLimits {
  long MaxHostConnections = 128;  ///< connections per host: set up, in use and idle together
  long MaxConnections = 256;      ///< idle connections kept, all hosts together
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // A strand of the io_context's own executor is small enough to be held in an any_io_executor
  // without an allocation; the pool's strand is copied into the timers and the channel of every
  // transfer.
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  /// A pool whose work runs on a new strand of `executor`.
  static std::shared_ptr<CurlMulti> create(boost::asio::io_context::executor_type executor,
                                           PoolLimits limits);

  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const Strand& strand() const noexcept { return StrandExecutor; }

  /// Strand only. Adds the transfer's easy handle; false when curl refuses it or the pool is shut
  /// down. The pool holds the transfer until it finishes or is removed.
  bool add(std::shared_ptr<Transfer> transfer);

  /// Strand only, never from inside a curl callback. Removes the transfer's easy handle when it
  /// is still added; curl closes its connection when the answer was not complete.
  void remove(Transfer& transfer);

  /// Strand only, outside curl callbacks. Drains curl_multi_info_read after a curl call that may
  /// have finished transfers (such as curl_easy_pause).
  void drain();

  /// An easy handle (`CURL*`) for one transfer, with every option at its default: a spare one
  /// given back by an earlier transfer, or a new one; nullptr when out of memory. Reusing handles
  /// spares libcurl's set-up and tear-down of a handle and its buffers on every relay. Any thread.
  void* takeEasy();

  /// Takes back an easy handle that is not added (or no longer): reset and kept for a later
  /// transfer, or cleaned up when enough are kept or the pool has shut down. Any thread.
  void giveBackEasy(void* easy);

  /// Sets the socket open/close hooks on an easy handle (`CURL*`) so that its connections are
  /// counted. Any thread, before the handle is added.
  void prepareEasy(void* easy);

  /// The pool's socket open hook (CURLOPT_OPENSOCKETFUNCTION with `self` the pool), for a
  /// transfer that checks the address first with a hook of its own. Strand only (curl calls it).
  static int openSocket(void* self, int purpose, void* address) noexcept;

  /// Outbound sockets open right now (pooled idle connections included). Any thread.
  std::size_t openSockets() const;

  /// Strand only, from the write callback. The transfer has gathered body pieces to hand over
  /// after the current curl call.
  void markPending(std::shared_ptr<Transfer> transfer);

  /// Strand only, after a curl call: hands over what the transfers marked have gathered.
  void flushPending();

  /// Strand only. Transfers currently added.
  std::size_t activeTransfers() const noexcept { return Transfers.size(); }

  /// Ends every transfer and closes every connection (see the header comment). Idempotent.
  void shutdown();

  // libcurl callbacks (C signatures; `CURL*`, `CURLM*` and `curl_socket_t` as void* and int).
  static int onSocket(void* easy, int fd, int what, void* self, void* socketData) noexcept;
  static int onTimer(void* multi, long timeoutMs, void* self) noexcept;

 private:
  CurlMulti(boost::asio::io_context::executor_type executor, PoolLimits limits);

  void armWaits(const std::shared_ptr<SocketWatch>& watch);
  void forgetWatch(int fd);
  void onReady(const std::shared_ptr<SocketWatch>& watch, int direction,
               const boost::system::error_code& ec);
  void act(int fd, int mask);
  void failAll();
  void closeSpares();

  void* Multi = nullptr;  // CURLM*
  Strand StrandExecutor;
  boost::asio::steady_timer Timer;
  // When the armed timer expires; absent while none is armed. An armed timer that expires no
  // later than curl asks for is left alone (see onTimer).
  std::optional<std::chrono::steady_clock::time_point> TimerDue;
  std::unordered_map<int, std::shared_ptr<SocketWatch>> Watches;
  std::unordered_map<void*, std::shared_ptr<Transfer>> Transfers;
  std::vector<std::shared_ptr<Transfer>> Gathering;  // marked by markPending
  bool ShutDown = false;

  friend struct SocketCounter;
  /// Strand only. Ends the watch and the count of each socket put down since the last sweep
  /// (Suspects) that curl has meanwhile closed without the close hook.
  void sweepClosed();

  mutable std::mutex SocketsMutex;
  /// Every socket opened through the hook: its live-task guard and its inode, which tells it
  /// from a later socket under the same number.
  struct OpenSocket {
    LiveTask Task;
    unsigned long Inode = 0;
  };
  std::unordered_map<int, OpenSocket> Sockets;
  std::vector<int> Suspects;  // strand only: sockets put down (CURL_POLL_REMOVE) but not closed

  std::mutex SpareMutex;
  std::vector<void*> SpareEasy;  // reset easy handles (`CURL*`), none added
  bool SparesClosed = false;     // set by shutdown: handles given back from then on are freed
};

}  // namespace engine
