#include "relay/curl_multi.hpp"

#include "log/logger.hpp"
#include "relay/transfer.hpp"

#include <chrono>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace asio = boost::asio;

namespace {

/// The inode of the socket under number `fd`, or nullopt when no file has that number. The number
/// may belong to a socket that another thread opened meanwhile (see CurlMulti::sweepClosed): the
/// thread sanitizer is told to let this probe pass (tests/tsan.supp), so keep it on its own.
[[gnu::noinline]] std::optional<unsigned long> socketInode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::nullopt;
  }
  return static_cast<unsigned long>(status.st_ino);
}

}  // namespace

/// One socket that curl wants watched.
struct SocketWatch {
  SocketWatch(const CurlMulti::Strand& strand, int fd) : Descriptor(strand, fd), Fd(fd) {}
  asio::posix::stream_descriptor Descriptor;
  int Fd;
  int Wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool ReadArmed = false;
  bool WriteArmed = false;
  bool Removed = false;
};

/// The socket open/close hooks: every outbound socket holds a LiveTask while it is open.
struct SocketCounter {
  // Called by curl on the pool's strand.
  static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* address) noexcept {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      return CURL_SOCKET_BAD;
    }
    auto* multi = static_cast<CurlMulti*>(self);
    // A watch still kept under this number belongs to a socket that curl closed without the
    // close hook: libcurl 7.88 does so for a socket still connecting when its transfer is
    // removed (CURL_POLL_REMOVE comes, the close hook never does). The kernel took that socket
    // out of the event loop's set when it was closed, so keeping its watch would leave this new
    // socket unwatched and its transfer waiting until its time-out.
    multi->forgetWatch(fd);
    try {
      unsigned long inode = socketInode(fd).value_or(0);
      std::lock_guard lock(multi->SocketsMutex);
      multi->Sockets.insert_or_assign(fd, CurlMulti::OpenSocket{LiveTask{}, inode});
    } catch (...) {
      // Counting is best effort; the socket itself is fine.
    }
    return fd;
  }

  // Called by curl on the pool's strand (or during shutdown), like the socket callback.
  static int close(void* self, curl_socket_t fd) noexcept {
    auto* multi = static_cast<CurlMulti*>(self);
    // Out of the event loop before the number can be reused by another socket.
    multi->forgetWatch(fd);
    try {
      std::lock_guard lock(multi->SocketsMutex);
      multi->Sockets.erase(fd);
    } catch (...) {
    }
    return ::close(fd);
  }
};

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context::executor_type executor,
                                             PoolLimits limits) {
  return std::shared_ptr<CurlMulti>(new CurlMulti(std::move(executor), limits));
}

CurlMulti::CurlMulti(asio::io_context::executor_type executor, PoolLimits limits)
    : StrandExecutor(asio::make_strand(std::move(executor))), Timer(StrandExecutor) {
  CURLM* multi = curl_multi_init();
  Multi = multi;
  if (multi == nullptr) {
    ShutDown = true;
    return;
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limits.MaxHostConnections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limits.MaxConnections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

CurlMulti::~CurlMulti() {
  shutdown();
  closeSpares();  // also when the multi handle could not be made and shutdown had nothing to do
}

bool CurlMulti::add(std::shared_ptr<Transfer> transfer) {
  if (ShutDown) {
    return false;
  }
  void* easy = transfer->easy();
  // Registered first: curl_multi_add_handle may already call back into the transfer.
  Transfers.emplace(easy, std::move(transfer));
  if (curl_multi_add_handle(static_cast<CURLM*>(Multi), static_cast<CURL*>(easy)) != CURLM_OK) {
    Transfers.erase(easy);
    return false;
  }
  return true;
}

void CurlMulti::remove(Transfer& transfer) {
  void* easy = transfer.easy();
  auto it = Transfers.find(easy);
  if (it == Transfers.end()) {
    return;
  }
  // Keep the transfer alive until curl has let go of it.
  auto keep = std::move(it->second);
  Transfers.erase(it);
  curl_multi_remove_handle(static_cast<CURLM*>(Multi), static_cast<CURL*>(easy));
  sweepClosed();
}

void CurlMulti::sweepClosed() {
  auto suspects = std::move(Suspects);
  Suspects.clear();
  for (int fd : suspects) {
    std::optional<unsigned long> inode = socketInode(fd);
    bool closed = false;
    {
      std::lock_guard lock(SocketsMutex);
      auto it = Sockets.find(fd);
      if (it == Sockets.end()) {
        continue;  // closed through the hook meanwhile
      }
      // Closed, or closed and its number taken by a socket that is not curl's.
      closed = !inode || *inode != it->second.Inode;
      if (closed) {
        Sockets.erase(it);
      }
    }
    if (closed) {
      forgetWatch(fd);
    }
  }
}

void CurlMulti::drain() {
  if (Multi == nullptr) {
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(static_cast<CURLM*>(Multi), &left)) {
    if (msg->msg != CURLMSG_DONE) {
      continue;
    }
    // Read both before the removal: the message does not survive it.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = Transfers.find(easy);
    curl_multi_remove_handle(static_cast<CURLM*>(Multi), easy);
    if (it == Transfers.end()) {
      continue;
    }
    auto transfer = std::move(it->second);
    Transfers.erase(it);
    transfer->onFinished(static_cast<int>(result));
  }
  sweepClosed();
}

namespace {
// Spare easy handles kept at most: enough for the relays of a busy page at once; each holds a
// receive buffer of libcurl's.
constexpr std::size_t maxSpareEasy = 64;
}  // namespace

void* CurlMulti::takeEasy() {
  {
    std::lock_guard lock(SpareMutex);
    if (!SpareEasy.empty()) {
      void* easy = SpareEasy.back();
      SpareEasy.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void CurlMulti::giveBackEasy(void* easy) {
  auto* handle = static_cast<CURL*>(easy);
  // Reset outside the lock: every option, the request's state and the handle's timing and
  // transfer figures go back to their defaults. Connections and their reuse belong to the multi
  // handle, not to the easy handle, so a reused handle starts a transfer like a new one.
  curl_easy_reset(handle);
  {
    std::lock_guard lock(SpareMutex);
    if (!SparesClosed && SpareEasy.size() < maxSpareEasy) {
      SpareEasy.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

int CurlMulti::openSocket(void* self, int purpose, void* address) noexcept {
  return SocketCounter::open(self, static_cast<curlsocktype>(purpose),
                             static_cast<curl_sockaddr*>(address));
}

void CurlMulti::prepareEasy(void* easy) {
  auto* handle = static_cast<CURL*>(easy);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &SocketCounter::open);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &SocketCounter::close);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

std::size_t CurlMulti::openSockets() const {
  std::lock_guard lock(SocketsMutex);
  return Sockets.size();
}

void CurlMulti::shutdown() {
  if (Multi == nullptr) {
    return;
  }
  ShutDown = true;
  Gathering.clear();
  auto transfers = std::move(Transfers);
  Transfers.clear();
  for (auto& [easy, transfer] : transfers) {
    curl_multi_remove_handle(static_cast<CURLM*>(Multi), static_cast<CURL*>(easy));
  }
  for (auto& [easy, transfer] : transfers) {
    transfer->onFinished(-1);
  }
  transfers.clear();
  // The socket callback may still run in here: the watches and the timer must exist.
  curl_multi_cleanup(static_cast<CURLM*>(Multi));
  Multi = nullptr;
  while (!Watches.empty()) {
    forgetWatch(Watches.begin()->first);
  }
  Timer.cancel();
  TimerDue.reset();
  closeSpares();
}

void CurlMulti::closeSpares() {
  std::vector<void*> spares;
  {
    std::lock_guard lock(SpareMutex);
    SparesClosed = true;
    spares.swap(SpareEasy);
  }
  for (void* easy : spares) {
    curl_easy_cleanup(static_cast<CURL*>(easy));
  }
}

void CurlMulti::forgetWatch(int fd) {
  auto it = Watches.find(fd);
  if (it == Watches.end()) {
    return;
  }
  auto& watch = it->second;
  watch->Removed = true;
  boost::system::error_code ignored;
  watch->Descriptor.cancel(ignored);
  watch->Descriptor.release();  // curl closes the fd, never us
  Watches.erase(it);
}

int CurlMulti::onSocket(void*, int fd, int what, void* self, void*) noexcept {
  auto* multi = static_cast<CurlMulti*>(self);
  try {
    if (what == CURL_POLL_REMOVE) {
      bool ours = false;
      {
        std::lock_guard lock(multi->SocketsMutex);
        ours = multi->Sockets.contains(fd);
      }
      if (!ours) {
        multi->forgetWatch(fd);
        return 0;
      }
      auto it = multi->Watches.find(fd);
      if (it == multi->Watches.end()) {
        return 0;
      }
      // A pooled connection: it stays registered until the close hook. Its pending waits end
      // here (their handlers see operation_aborted); readiness that comes while curl does not
      // want the socket is seen again when the next wait re-arms it. It may also be a socket
      // that curl is about to close without the hook (see the open hook): the next sweep looks.
      multi->Suspects.push_back(fd);
      auto& watch = it->second;
      watch->Wanted = 0;
      boost::system::error_code ignored;
      watch->Descriptor.cancel(ignored);
      return 0;
    }
    if (multi->ShutDown) {
      return 0;
    }
    auto& watch = multi->Watches[fd];
    if (!watch) {
      watch = std::make_shared<SocketWatch>(multi->StrandExecutor, fd);
    }
    watch->Wanted = what;
    multi->armWaits(watch);
  } catch (const std::exception& e) {
    logError("outbound socket watch failed", {{"error", e.what()}});
  }
  return 0;
}

int CurlMulti::onTimer(void*, long timeoutMs, void* self) noexcept {
  // Calling curl before its time is harmless (it finds nothing due and asks again), calling it
  // late is not. So a timer that is armed and due no later than curl now asks for stays as it is,
  // also when curl asks for no timer at all: re-arming it for each transfer cost a timerfd system
  // call per relay whenever curl's timer was the event loop's earliest.
  auto* multi = static_cast<CurlMulti*>(self);
  try {
    if (timeoutMs < 0 || multi->ShutDown) {
      return 0;
    }
    if (timeoutMs == 0) {
      // Due at once (curl asks for this after every added handle and every resumed transfer):
      // run it as the strand's next handler. Arming the timer instead costs two timerfd system
      // calls (arm and expiry) and a wake-up of the event loop each time.
      asio::post(multi->StrandExecutor,
                 [self = multi->shared_from_this()] { self->act(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (multi->TimerDue && *multi->TimerDue <= due) {
      return 0;
    }
    // Never calls curl from in here: the wait completes through the event loop.
    multi->TimerDue = due;
    multi->Timer.expires_at(due);
    multi->Timer.async_wait(
        [self = multi->shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) {
            self->TimerDue.reset();
            self->act(CURL_SOCKET_TIMEOUT, 0);
          }
        });
  } catch (const std::exception& e) {
    logError("outbound timer failed", {{"error", e.what()}});
    return -1;
  }
  return 0;
}

void CurlMulti::armWaits(const std::shared_ptr<SocketWatch>& watch) {
  if ((watch->Wanted & CURL_POLL_IN) != 0 && !watch->ReadArmed) {
    watch->ReadArmed = true;
    watch->Descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), watch](const boost::system::error_code& ec) {
          self->onReady(watch, CURL_CSELECT_IN, ec);
        });
  }
  if ((watch->Wanted & CURL_POLL_OUT) != 0 && !watch->WriteArmed) {
    watch->WriteArmed = true;
    watch->Descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this(), watch](const boost::system::error_code& ec) {
          self->onReady(watch, CURL_CSELECT_OUT, ec);
        });
  }
}

void CurlMulti::onReady(const std::shared_ptr<SocketWatch>& watch, int direction,
                        const boost::system::error_code& ec) {
  int wantBit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  (direction == CURL_CSELECT_IN ? watch->ReadArmed : watch->WriteArmed) = false;
  if (watch->Removed || (watch->Wanted & wantBit) == 0 || ShutDown) {
    return;
  }
  if (ec == asio::error::operation_aborted) {
    // Cancelled when curl put the connection down, and wanted again by a later transfer before
    // this handler ran: that transfer's wait was not armed while this one was pending.
    armWaits(watch);
    return;
  }
  act(watch->Fd, ec ? CURL_CSELECT_ERR : direction);
  // curl expects watching to go on until it says otherwise.
  if (!watch->Removed && !ShutDown) {
    armWaits(watch);
  }
}

void CurlMulti::act(int fd, int mask) {
  if (Multi == nullptr) {
    return;
  }
  int running = 0;
  CURLMcode rc = curl_multi_socket_action(static_cast<CURLM*>(Multi), fd, mask, &running);
  flushPending();
  if (rc != CURLM_OK) {
    logError("outbound connection pool failed", {{"error", curl_multi_strerror(rc)}});
    failAll();
    return;
  }
  drain();
}

void CurlMulti::markPending(std::shared_ptr<Transfer> transfer) {
  Gathering.push_back(std::move(transfer));
}

void CurlMulti::flushPending() {
  auto gathering = std::move(Gathering);
  Gathering.clear();
  for (auto& transfer : gathering) {
    transfer->flushPending();
  }
}

void CurlMulti::failAll() {
  // After a failed socket action the state of every transfer is unknown: end them all.
  auto transfers = std::move(Transfers);
  Transfers.clear();
  for (auto& [easy, transfer] : transfers) {
    curl_multi_remove_handle(static_cast<CURLM*>(Multi), static_cast<CURL*>(easy));
  }
  for (auto& [easy, transfer] : transfers) {
    transfer->onFinished(-1);
  }
}

}  // namespace engine
