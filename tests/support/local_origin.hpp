#pragma once
// A scriptable HTTP/1.1 origin on 127.0.0.1 (port chosen by the system) for the transport tests.
// Blocking sockets, one thread per connection, keep-alive. What it answers depends on the path:
//   /ok                 200 "hello", text/plain
//   /ok-then-close      200 "hello" as for /ok (the connection looks reusable), then closes it
//   /status/<n>         <n> with a short body
//   /redirect/<n>       302 to /redirect/<n-1>; /redirect/0 answers 200
//   /loop               302 to /loop, forever
//   /to/<code>?<url>    <code> with Location <url> (percent escapes not decoded)
//   /gzip               a gzip-encoded body of "hello gzip hello gzip"
//   /slow-head          waits 3 s before the head
//   /drip               head at once, then one byte every 50 ms, never ending
//   /endless            head at once, then 64 KiB pieces as fast as the socket takes them
//   /big/<n>            <n> bytes of 'x'
//   /pattern/<n>        the first <n> bytes of bytePattern()
//   /reset              closes the connection without an answer
//   /capture            200 whose body is the request as received (head and body)
// Every request head (and body) is recorded; the counters tell connections opened and closed.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::testsupport {

/// Bytes whose value depends on their position (i % 251), so that a lost, repeated or misplaced
/// piece shows.
inline std::string bytePattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(i % 251);
  }
  return out;
}

class LocalOrigin {
 public:
  LocalOrigin() {
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(Listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(Listener, 512);
    socklen_t len = sizeof addr;
    ::getsockname(Listener, reinterpret_cast<sockaddr*>(&addr), &len);
    Port = ntohs(addr.sin_port);
    Acceptor = std::thread([this] { acceptLoop(); });
  }

  ~LocalOrigin() {
    Stopping = true;
    ::shutdown(Listener, SHUT_RDWR);
    ::close(Listener);
    Acceptor.join();
    {
      std::lock_guard lock(Mutex);
      for (int fd : Open) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (auto& t : Workers) {
      t.join();
    }
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port) + path;
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(Mutex);
    return Requests;
  }

  int opened() const { return Opened.load(); }
  int closed() const { return Closed.load(); }
  long long bytesSent() const { return Sent.load(); }

 private:
  void acceptLoop() {
    while (!Stopping) {
      int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (Stopping) {
          return;
        }
        continue;
      }
      Opened++;
      std::lock_guard lock(Mutex);
      Open.insert(fd);
      Workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      off += static_cast<std::size_t>(n);
      Sent += n;
    }
    return true;
  }

  static std::string answer(int status, const std::string& body, const std::string& extra = "",
                            const char* type = "text/plain") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    bool keep = true;
    while (keep && !Stopping) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          keep = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (!keep) {
        break;
      }
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (auto p = head.find(name); p != std::string::npos) {
          length = std::stoul(head.substr(p + std::strlen(name)));
        }
      }
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          keep = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string request = head + buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(Mutex);
        Requests.push_back(request);
      }
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      keep = respond(fd, target, request) && keep;
    }
    {
      std::lock_guard lock(Mutex);
      Open.erase(fd);
    }
    ::close(fd);
    Closed++;
  }

  bool respond(int fd, const std::string& target, const std::string& request) {
    using namespace std::chrono_literals;
    if (target == "/ok") {
      return sendAll(fd, answer(200, "hello"));
    }
    if (target == "/ok-then-close") {
      sendAll(fd, answer(200, "hello"));
      return false;
    }
    if (target.starts_with("/status/")) {
      return sendAll(fd, answer(std::stoi(target.substr(8)), "status body"));
    }
    if (target.starts_with("/redirect/")) {
      int n = std::stoi(target.substr(10));
      if (n == 0) {
        return sendAll(fd, answer(200, "arrived"));
      }
      return sendAll(fd,
                     answer(302, "moved", "Location: /redirect/" + std::to_string(n - 1) + "\r\n"));
    }
    if (target == "/loop") {
      return sendAll(fd, answer(302, "again", "Location: /loop\r\n"));
    }
    if (target.starts_with("/to/")) {
      auto q = target.find('?');
      return sendAll(fd, answer(std::stoi(target.substr(4, q - 4)), "",
                                "Location: " + target.substr(q + 1) + "\r\n"));
    }
    if (target == "/gzip") {
      static const char gz[] =
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50"
          "\xc8\x80\x33\x01\xac\x5f\xf1\x27\x15\x00\x00\x00";
      return sendAll(fd, answer(200, std::string(gz, sizeof gz - 1), "Content-Encoding: gzip\r\n"));
    }
    if (target == "/slow-head") {
      for (int i = 0; i < 30 && !Stopping; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      return sendAll(fd, answer(200, "late"));
    }
    if (target == "/drip" || target == "/endless") {
      if (!sendAll(fd,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                   "999999999999\r\n\r\n")) {
        return false;
      }
      std::string piece = target == "/drip" ? std::string("x") : std::string(65536, 'y');
      while (!Stopping && sendAll(fd, piece)) {
        if (target == "/drip") {
          std::this_thread::sleep_for(50ms);
        }
      }
      return false;
    }
    if (target.starts_with("/big/")) {
      return sendAll(fd, answer(200, std::string(std::stoul(target.substr(5)), 'x')));
    }
    if (target.starts_with("/pattern/")) {
      return sendAll(fd, answer(200, bytePattern(std::stoul(target.substr(9)))));
    }
    if (target == "/reset") {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return false;
    }
    if (target == "/capture") {
      return sendAll(fd, answer(200, request));
    }
    return sendAll(fd, answer(404, "no such path"));
  }

  int Listener = -1;
  int Port = 0;
  std::atomic<bool> Stopping{false};
  std::thread Acceptor;
  mutable std::mutex Mutex;
  std::vector<std::thread> Workers;
  std::set<int> Open;
  std::vector<std::string> Requests;
  std::atomic<int> Opened{0};
  std::atomic<int> Closed{0};
  std::atomic<long long> Sent{0};
};

}  // namespace engine::testsupport
