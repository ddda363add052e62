// Peers and clients of the benchmark: an event-stream target, a WebSocket echo target, clients
// that measure event streams and WebSocket tunnels, and a start-up timer for the engine binary.
// Plain POSIX sockets and threads, independent of the engine's own code, so that a fault in the
// engine cannot hide behind the same fault in the tool that measures it.
//
//   bench_peer sse-target PORT
//       GET /fast?bytes=N&event=S   events of S bytes, one send each, N bytes in all, then close
//       GET /timed?count=N&gap=US   N events "data: <monotonic ns>", one every US microseconds
//   bench_peer ws-echo PORT         echoes every data frame as it comes (unmasked), answers pings
//   bench_peer byte-pipe PORT TARGET_PORT CLIENT_READ TARGET_READ
//                                   the least any relay process can do: every connection is
//                                   copied to a new connection to TARGET_PORT and back, bytes as
//                                   they come, by one blocked thread per direction (no parsing);
//                                   one read takes at most CLIENT_READ bytes from the client,
//                                   TARGET_READ bytes from the target
//   bench_peer sse-client PORT METHOD PATH BODY LATENCY
//                                   reads an event stream (BODY "-" for none); prints one JSON
//                                   line: bytes, seconds and, with LATENCY 1, the delay of each
//                                   "data: <monotonic ns>" event
//   bench_peer ws-rtt PORT PATH SIZE SECONDS        sequential echo round trips of SIZE bytes
//   bench_peer ws-bulk PORT PATH SIZE COUNT         COUNT messages of SIZE bytes, echoes read back
//   bench_peer ws-idle PORT PATH COUNT              opens COUNT WebSockets, prints "ready", holds
//                                                   them until standard input closes
//   bench_peer startup BINARY RUNS                  exec to the "server started" line, idle RSS
//
// Every loop is bounded by a count or a time limit; every socket is on the loopback interface.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one of several independent modes, chosen by the first argument: three servers that never
// return and clients that measure once and print their result. The servers share one shape: a loop
// accepts a connection and hands its descriptor to detached threads, which own and close it.
// Incoming bytes outside the byte pipe pass through Reader, which readHead uses for HTTP heads and
// readFrame for WebSocket frames, so one Reader must serve a connection from its head onwards.
// Outgoing bytes go through sendAll or sendFrame, which finish partial writes. Clients end the
// whole process with status 2 on failure, while a server drops only the connection concerned.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC counts from the same origin in all processes of one host, so a stamp written by
// serveSSE can be subtracted from one taken in runSSEClient, even though they run as separate
// processes.
std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Prints the text for the current errno, so call it directly after the failing system call, before
// anything else can change errno.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_peer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// ----- sockets -----

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted target bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    die("listen on port " + std::to_string(port));
  }
  return fd;
}

/// A connection to 127.0.0.1:port with TCP_NODELAY, or -1.
int tryConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// For measuring clients only: it exits when the connection is refused, and its timeouts turn a
// stalled peer into a failed recv or send. Reader reports such a timeout just like the end of the
// stream. The servers' own connections have no such limit.
int connectTo(int port) {
  int fd = tryConnect(port);
  if (fd < 0) {
    die("connect to port " + std::to_string(port));
  }
  timeval tv{30, 0};  // no read or write waits longer than this
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Loops because send may take only part of the data. False means the connection failed, with an
// unknown part already sent, so the caller can only give up on it. A size of 0 succeeds without
// touching the socket.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendAll(int fd, std::string_view text) {
  return sendAll(fd, text.data(), text.size());
}

/// Buffered reader over a socket.
class Reader {
 public:
  // Borrows the descriptor: destroying a Reader frees its buffer but leaves the socket open, and
  // the caller closes it.
  explicit Reader(int fd) : Fd(fd), Buf(256 * 1024) {}

  /// Bytes available (reads when empty); empty view at end or failure.
  std::string_view peek() {
    // Reads the socket only when nothing is left over, so a caller that consumes everything before
    // the next call never loses bytes. The view points into Buf and holds until a later peek has
    // to refill it.
    if (Start == End && !fill()) {
      return {};
    }
    return {Buf.data() + Start, End - Start};
  }
  // n must not exceed the size of the last peek, or Start would pass End and the size computed in
  // peek would wrap around.
  void consume(std::size_t n) { Start += n; }

  // Joins as many reads as needed. On false, out may already hold the first part of the data, and
  // those bytes are gone from the stream.
  bool readExact(char* out, std::size_t n) {
    while (n > 0) {
      std::string_view have = peek();
      if (have.empty()) {
        return false;
      }
      std::size_t take = std::min(n, have.size());
      std::memcpy(out, have.data(), take);
      consume(take);
      out += take;
      n -= take;
    }
    return true;
  }

  /// One line without its CRLF; false at end.
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      std::string_view have = peek();
      if (have.empty()) {
        return false;
      }
      auto nl = have.find('\n');
      if (nl == std::string_view::npos) {
        // No newline in the buffer yet: keep this part and read on, so a line may be longer than
        // Buf.
        line.append(have);
        consume(have.size());
        continue;
      }
      line.append(have.substr(0, nl));
      consume(nl + 1);
      // Tested on the joined line and not on the buffer, so a CR that ended one read and an LF
      // that began the next are still removed as a pair.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return true;
    }
  }

 private:
  bool fill() {
    // Reset before the read, so that after a failure the buffer counts as empty and stale bytes
    // are not handed out again. Calling this with unread bytes left would drop them.
    Start = End = 0;
    ssize_t n = ::recv(Fd, Buf.data(), Buf.size(), 0);
    if (n <= 0) {
      return false;
    }
    End = static_cast<std::size_t>(n);
    return true;
  }

  int Fd;
  std::vector<char> Buf;
  std::size_t Start = 0;
  std::size_t End = 0;
};

// Returns the first match as raw text, without percent-decoding. For "/fast?bytes=100&event=16"
// and the name "event" the loop skips the first pair and gives "16". An absent name and an empty
// value both give an empty string.
std::string queryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without a further '&', amp is npos and substr takes the whole rest, which is the last pair.
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string lower(std::string s) {
  for (auto& c : s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

/// Request line and headers (names in small letters).
struct Head {
  std::string First;
  std::vector<std::pair<std::string, std::string>> Fields;
  // The first field of that name wins. The name must be given in small letters, since readHead
  // stores them so, and a missing field looks the same as an empty one.
  std::string get(std::string_view name) const {
    for (const auto& [n, v] : Fields) {
      if (n == name) {
        return v;
      }
    }
    return {};
  }
};

// Stops right after the blank line, so body or frame bytes that came in the same read stay in the
// Reader for the next step. Fields are appended, so pass a fresh Head.
bool readHead(Reader& reader, Head& head) {
  if (!reader.readLine(head.First)) {
    return false;
  }
  std::string line;
  while (reader.readLine(line) && !line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, find_first_not_of gives npos and erase clears the whole string.
    value.erase(0, value.find_first_not_of(" \t"));
    head.Fields.emplace_back(lower(line.substr(0, colon)), value);
  }
  return true;
}

// Nobody joins the thread, so fn must release everything that arg stands for. The stack is only
// 256 KiB, which keeps thousands of connections affordable; large buffers, such as the one in
// Reader, therefore belong on the heap.
void spawnDetached(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, fn, arg) != 0) {
    die("pthread_create");
  }
  pthread_attr_destroy(&attr);
}

// ----- event-stream target -----

void* serveSSE(void* arg) {
  // The descriptor itself travels in the pointer value, so there is nothing to free.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Reader reader(fd);
  Head head;
  if (readHead(reader, head)) {
    // Cuts the middle word out of "GET /fast?bytes=100 HTTP/1.1": first everything up to the first
    // blank goes, then everything from the next one.
    std::string target = head.First.substr(head.First.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    static constexpr std::string_view answerHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    if (target.starts_with("/fast")) {
      // The leading "0" turns a missing parameter into 0 instead of an exception from stoull, and
      // does not change a given number.
      std::size_t total = std::stoull("0" + queryValue(target, "bytes"));
      std::size_t size = std::max<std::size_t>(16, std::stoull("0" + queryValue(target, "event")));
      // "data: " takes 6 bytes and the two newlines 2, so size - 8 filler bytes make the event
      // exactly size bytes long. The minimum of 16 above keeps the subtraction from wrapping.
      std::string event = "data: " + std::string(size - 8, 'x') + "\n\n";
      bool ok = sendAll(fd, answerHead);
      // Only whole events are sent, so the total is rounded up: bytes=100 with event=16 gives 7
      // events, 112 bytes.
      for (std::size_t sent = 0; ok && sent < total; sent += event.size()) {
        ok = sendAll(fd, event);
      }
    } else if (target.starts_with("/timed")) {
      long count = std::stol("0" + queryValue(target, "count"));
      long gapUs = std::stol("0" + queryValue(target, "gap"));
      bool ok = sendAll(fd, answerHead);
      auto next = Clock::now();
      char event[64];
      for (long i = 0; ok && i < count; ++i) {
        // The schedule is advanced from its previous point and not from the current time, so a
        // late wake-up or a slow send does not shift the later events. The stamp is taken after
        // the sleep, which keeps oversleeping out of the measured delay.
        next += std::chrono::microseconds(gapUs);
        std::this_thread::sleep_until(next);
        int n =
            std::snprintf(event, sizeof event, "data: %lld\n\n", static_cast<long long>(monoNs()));
        ok = sendAll(fd, event, static_cast<std::size_t>(n));
      }
    } else {
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
  // The answer has no Content-Length, so the end of the connection is what marks the end of the
  // body.
  shutdown(fd, SHUT_WR);
  close(fd);
  return nullptr;
}

[[noreturn]] void runSSETarget(int port) {
  int listener = listenOn(port);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      spawnDetached(serveSSE, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    }
  }
}

// ----- WebSocket framing -----

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes gives four characters, and '=' replaces those without input. The
  // 20-byte SHA-1 digest makes 7 groups, 28 characters, the last one being '='.
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size)
      v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size)
      v |= data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? alphabet[v & 63] : '=');
  }
  return out;
}

// The handshake proof of RFC 6455: the client's key with the protocol's fixed GUID appended,
// hashed with SHA-1 and written in base64. The key is used as text and is not decoded first.
std::string acceptKey(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

struct Frame {
  bool Fin = true;
  int Opcode = 0;
  std::string Payload;
};

// Reads exactly one frame, unmasked, and does not join fragments; readMessage does that. False
// means the stream ended or failed, possibly in mid-frame, so no further frame can be read from
// it.
bool readFrame(Reader& reader, Frame& frame) {
  unsigned char h[2];
  if (!reader.readExact(reinterpret_cast<char*>(h), 2)) {
    return false;
  }
  frame.Fin = (h[0] & 0x80) != 0;
  frame.Opcode = h[0] & 0x0f;
  bool masked = (h[1] & 0x80) != 0;
  // Seven bits hold lengths up to 125; 126 announces a 2-byte and 127 an 8-byte length, both with
  // the high byte first.
  std::uint64_t length = h[1] & 0x7f;
  if (length == 126) {
    unsigned char e[2];
    if (!reader.readExact(reinterpret_cast<char*>(e), 2))
      return false;
    length = (static_cast<std::uint64_t>(e[0]) << 8) | e[1];
  } else if (length == 127) {
    unsigned char e[8];
    if (!reader.readExact(reinterpret_cast<char*>(e), 8))
      return false;
    length = 0;
    for (unsigned char b : e)
      length = (length << 8) | b;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked && !reader.readExact(reinterpret_cast<char*>(key), 4)) {
    return false;
  }
  frame.Payload.resize(length);
  if (!reader.readExact(frame.Payload.data(), length)) {
    return false;
  }
  if (masked) {
    for (std::size_t i = 0; i < length; ++i) {
      frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ key[i & 3]);
    }
  }
  return true;
}

/// A frame header; `masked` adds a zero mask key (XOR with zeros leaves the payload as it is,
/// which keeps the client's cost out of the figures).
std::string frameHeader(bool fin, int opcode, std::uint64_t length, bool masked) {
  // A final binary frame of 300 bytes without mask becomes 0x82, 0x7E, 0x01, 0x2C: 300 is above
  // 125, so the marker 126 comes first and then 300 as 1 * 256 + 44.
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  unsigned char maskBit = masked ? 0x80 : 0;
  if (length < 126) {
    h.push_back(static_cast<char>(maskBit | length));
  } else if (length < 65536) {
    h.push_back(static_cast<char>(maskBit | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xff));
  } else {
    h.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i)
      h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  if (masked) {
    h.append(4, '\0');
  }
  return h;
}

// Header and payload go out in one sendmsg. With TCP_NODELAY set, two separate sends could put the
// few header bytes into a packet of their own and distort the figures.
bool sendFrame(int fd, bool fin, int opcode, std::string_view payload, bool masked) {
  std::string h = frameHeader(fin, opcode, payload.size(), masked);
  iovec parts[2] = {{h.data(), h.size()}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  std::size_t total = h.size() + payload.size();
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n < 0) {
    return false;
  }
  std::size_t done = static_cast<std::size_t>(n);
  // A partial write can end inside the header or inside the payload. With a 4-byte header, 300
  // payload bytes and 100 sent, the last line resumes at payload offset 96 for the remaining 204
  // bytes.
  if (done < h.size()) {
    return sendAll(fd, h.data() + done, h.size() - done) && sendAll(fd, payload);
  }
  return done == total || sendAll(fd, payload.data() + (done - h.size()), total - done);
}

void* serveEcho(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Reader reader(fd);
  Head head;
  // A request without a key is not a WebSocket handshake; its connection is closed without an
  // answer.
  if (readHead(reader, head) && !head.get("sec-websocket-key").empty()) {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(head.get("sec-websocket-key")) + "\r\n\r\n";
    bool ok = sendAll(fd, answer);
    Frame frame;
    while (ok && readFrame(reader, frame)) {
      if (frame.Opcode == 0x8) {
        // Answers a close frame with its status code only, the first two payload bytes; an empty
        // payload stays empty.
        sendFrame(fd, true, 0x8, frame.Payload.substr(0, 2), false);
        break;
      }
      if (frame.Opcode == 0x9) {
        ok = sendFrame(fd, true, 0xA, frame.Payload, false);
        continue;
      }
      if (frame.Opcode == 0xA) {
        continue;
      }
      // Fin and Opcode are passed on as received, so a fragmented message comes back in the same
      // fragments.
      ok = sendFrame(fd, frame.Fin, frame.Opcode, frame.Payload, false);
    }
  }
  close(fd);
  return nullptr;
}

[[noreturn]] void runEcho(int port) {
  int listener = listenOn(port);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      spawnDetached(serveEcho, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    }
  }
}

// ----- byte pipe: the floor of any relay process -----

struct PipeConnection {
  int Client;
  int Target;
  std::size_t ClientRead;
  std::size_t TargetRead;
  std::atomic<int> Running{2};  // the direction that ends last closes both sockets
};

struct PipeDirection {
  PipeConnection* Connection;
  bool FromClient;
};

// Each connection has two of these threads sharing one PipeConnection. This one owns its
// PipeDirection and frees it as soon as both descriptors and the buffer size have been taken from
// it.
void* copyDirection(void* arg) {
  auto* d = static_cast<PipeDirection*>(arg);
  PipeConnection* c = d->Connection;
  int from = d->FromClient ? c->Client : c->Target;
  int to = d->FromClient ? c->Target : c->Client;
  std::vector<char> buffer(d->FromClient ? c->ClientRead : c->TargetRead);
  delete d;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(n))) {
      break;
    }
  }
  // The other direction ends when its peer sees this one end.
  shutdown(to, SHUT_WR);
  shutdown(from, SHUT_RD);
  // fetch_sub returns the value before the subtraction, so 1 means that the other thread is
  // finished. Closing earlier would let the system reuse a descriptor number that the other thread
  // still reads or writes.
  if (c->Running.fetch_sub(1) == 1) {
    close(c->Client);
    close(c->Target);
    delete c;
  }
  return nullptr;
}

[[noreturn]] void runBytePipe(int port, int targetPort, std::size_t clientRead,
                              std::size_t targetRead) {
  int listener = listenOn(port);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Not connectTo, which would end the whole process when the target refuses and would cut
    // connections idle for 30 seconds.
    int target = tryConnect(targetPort);
    if (target < 0) {
      close(fd);
      continue;
    }
    auto* c = new PipeConnection{fd, target, clientRead, targetRead};
    spawnDetached(copyDirection, new PipeDirection{c, true});
    spawnDetached(copyDirection, new PipeDirection{c, false});
  }
}

// ----- clients -----

/// Opens a WebSocket to 127.0.0.1:port at `path`; exits on failure.
int openWebSocket(int port, const std::string& path, Reader*& reader) {
  int fd = connectTo(port);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!sendAll(fd, request)) {
    die("websocket handshake write");
  }
  // Handed over to the caller together with the descriptor, because it may already hold frames
  // that arrived along with the 101 answer.
  reader = new Reader(fd);
  Head head;
  if (!readHead(*reader, head) || head.First.find(" 101") == std::string::npos) {
    std::fprintf(stderr, "bench_peer: websocket handshake refused: %s\n", head.First.c_str());
    std::exit(2);
  }
  return fd;
}

/// Reads one whole data message (fragments joined); false on failure or close.
bool readMessage(Reader& reader, int fd, std::string& out) {
  out.clear();
  Frame frame;
  while (readFrame(reader, frame)) {
    if (frame.Opcode == 0x9) {
      // Clients must mask their frames under RFC 6455, unlike the pong in serveEcho. Control
      // frames may arrive between the fragments of a message, so out is kept as it is.
      sendFrame(fd, true, 0xA, frame.Payload, true);
      continue;
    }
    if (frame.Opcode == 0xA) {
      continue;
    }
    if (frame.Opcode == 0x8) {
      return false;
    }
    out += frame.Payload;
    if (frame.Fin) {
      return true;
    }
  }
  return false;
}

// Takes a copy, so that sorting leaves the caller's samples in order. Without samples the result
// is 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  // Nearest rank, with 0.5 added for rounding: for 10 values, p = 0.5 gives 4.5 + 0.5 = index 5,
  // and p = 0.99 gives 8.91 + 0.5, cut to index 9.
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void runWsRtt(int port, const std::string& path, std::size_t size, double seconds) {
  Reader* reader = nullptr;
  int fd = openWebSocket(port, path, reader);
  std::string payload(size, 'r');
  std::string echo;
  std::vector<double> rtts;
  auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  auto begin = Clock::now();
  long count = 0;
  // The time limit is checked between round trips, so the one under way still completes. The count
  // bounds the memory taken by rtts.
  while (Clock::now() < stop && count < 10000000) {
    auto t0 = Clock::now();
    if (!sendFrame(fd, true, 0x2, payload, true) || !readMessage(*reader, fd, echo) ||
        echo.size() != size) {
      die("websocket echo");
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++count;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("{\"messages\":%ld,\"seconds\":%.4f,\"rate\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
              count, elapsed, static_cast<double>(count) / elapsed, percentile(rtts, 0.5),
              percentile(rtts, 0.99));
  close(fd);
}

void runWsBulk(int port, const std::string& path, std::size_t size, long count) {
  Reader* reader = nullptr;
  int fd = openWebSocket(port, path, reader);
  std::string payload(size, 'b');
  auto begin = Clock::now();
  std::atomic<bool> failed{false};
  // Sending needs its own thread: if one thread wrote all messages before reading any echo, the
  // socket buffers could fill in both directions and each side would wait for the other.
  std::thread writer([&] {
    for (long i = 0; i < count && !failed; ++i) {
      if (!sendFrame(fd, true, 0x2, payload, true)) {
        failed = true;
      }
    }
  });
  std::string echo;
  long received = 0;
  while (received < count && readMessage(*reader, fd, echo)) {
    if (echo.size() != size) {
      failed = true;
      break;
    }
    ++received;
  }
  if (received < count) {
    failed = true;
  }
  // Must come before failed is judged, since the writer may still set it, and before the thread
  // object is destroyed.
  writer.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) {
    die("websocket bulk echo (" + std::to_string(received) + " of " + std::to_string(count) + ")");
  }
  // Counts the payload of one direction only: 1000 messages of 65536 bytes are 65.536 MB, although
  // the echoes double the traffic.
  double mb = static_cast<double>(size) * static_cast<double>(count) / 1e6;
  std::printf("{\"messages\":%ld,\"seconds\":%.4f,\"mb_per_s\":%.2f}\n", count, elapsed,
              mb / elapsed);
  close(fd);
}

void runWsIdle(int port, const std::string& path, long count) {
  std::vector<int> fds;
  for (long i = 0; i < count; ++i) {
    Reader* reader = nullptr;
    fds.push_back(openWebSocket(port, path, reader));
    // Only the socket has to stay open, so the 256 KiB buffer is freed at once and does not add up
    // over many connections.
    delete reader;
  }
  std::printf("ready %ld\n", count);
  // Output to a pipe is fully buffered, so without the flush the waiting process would not see the
  // line until exit.
  std::fflush(stdout);
  char line[64];
  // Held until the orchestrator closes standard input (or five minutes pass).
  pollfd pfd{0, POLLIN, 0};
  // End of input also wakes poll, and so does a typed line; either one ends the hold.
  if (poll(&pfd, 1, 300000) > 0) {
    (void)!read(0, line, sizeof line);
  }
  for (int fd : fds) {
    close(fd);
  }
}

/// Reads an event-stream answer: counts body bytes and, for "data: <ns>" events, the latency.
void runSSEClient(int port, const std::string& method, const std::string& path,
                  const std::string& body, bool timed) {
  int fd = connectTo(port);
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: text/event-stream\r\nConnection: close\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // Taken after connecting but before the request is sent, so the seconds include the wait for the
  // first byte.
  auto begin = Clock::now();
  if (!sendAll(fd, request)) {
    die("sse request");
  }
  Reader reader(fd);
  Head head;
  if (!readHead(reader, head) || head.First.find(" 200") == std::string::npos) {
    std::fprintf(stderr, "bench_peer: sse answer: %s\n", head.First.c_str());
    std::exit(2);
  }
  bool chunked = lower(head.get("transfer-encoding")).find("chunked") != std::string::npos;
  std::size_t bytes = 0;
  std::vector<double> latencies;
  std::string pending;  // an event line cut between two reads
  auto scan = [&](std::string_view data) {
    // One arrival time for all events of a read, taken before parsing so that the scan itself does
    // not count as delay.
    std::int64_t now = monoNs();
    pending.append(data);
    std::size_t pos = 0;
    for (;;) {
      auto nl = pending.find('\n', pos);
      if (nl == std::string::npos)
        break;
      std::string_view line(pending.data() + pos, nl - pos);
      // The digit test leaves out events with other data, such as the filler of /fast. A stamp of
      // 5000 seen at 12000 ns is recorded as 7.0 microseconds.
      if (line.starts_with("data: ") && line.size() > 6 && line[6] >= '0' && line[6] <= '9') {
        std::int64_t sent = std::atoll(std::string(line.substr(6)).c_str());
        latencies.push_back(static_cast<double>(now - sent) / 1000.0);
      }
      pos = nl + 1;
    }
    // Done after the loop, because erasing inside it would shift pos and the line views. What
    // stays is the start of a line whose end has not arrived.
    pending.erase(0, pos);
  };
  if (chunked) {
    std::string line;
    for (;;) {
      if (!reader.readLine(line))
        break;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives
      // 26. Only chunk data is added to bytes, not the framing.
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0)
        break;
      while (size > 0) {
        std::string_view have = reader.peek();
        if (have.empty())
          break;
        std::size_t take = std::min(size, have.size());
        if (timed)
          scan(have.substr(0, take));
        bytes += take;
        reader.consume(take);
        size -= take;
      }
      // Takes the CRLF that follows the chunk data; otherwise the next size line would read as
      // empty, hence as 0, and end the loop early.
      reader.readLine(line);
    }
  } else {
    for (;;) {
      std::string_view have = reader.peek();
      if (have.empty())
        break;
      if (timed)
        scan(have);
      bytes += have.size();
      reader.consume(have.size());
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf(
      "{\"bytes\":%zu,\"seconds\":%.4f,\"mb_per_s\":%.2f,\"events\":%zu,\"p50_us\":%.1f,"
      "\"p99_us\":%.1f}\n",
      bytes, elapsed, static_cast<double>(bytes) / 1e6 / elapsed, latencies.size(),
      percentile(latencies, 0.5), percentile(latencies, 0.99));
  close(fd);
}

// Returns 0 when the process is gone or its status has no such line. In "VmRSS:   1234 kB" atol
// starts after the 6-character label, skips the blanks and stops before the unit.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

/// Runs the engine RUNS times: time from exec to its "server started" line, and its RSS 200 ms
/// after that line.
void runStartup(const std::string& binary, int runs) {
  std::vector<double> starts;
  std::vector<double> rss;
  for (int i = 0; i < runs; ++i) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
      die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the copy made as descriptor 1 does not, so the engine gets
    // the pipe as its standard output only.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited PORT is left out, so that the PORT=0 added below is the only entry of that
      // name.
      if (!std::string_view(*e).starts_with("PORT="))
        envText.emplace_back(*e);
    }
    envText.emplace_back("PORT=0");
    // Filled only after envText is complete, because growing that vector can move its strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envText)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = binary;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    auto t0 = Clock::now();
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      die("spawn engine");
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end; while it is open, read would never report the end of the
    // output and the draining loop below would not finish.
    close(pipeFds[1]);
    std::string out;
    char buf[4096];
    bool started = false;
    auto limit = t0 + std::chrono::seconds(10);
    while (!started && Clock::now() < limit) {
      pollfd pfd{pipeFds[0], POLLIN, 0};
      if (poll(&pfd, 1, 1000) <= 0)
        continue;
      ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      // Output is collected over all reads, so the marker is found even when it is split between
      // two of them.
      out.append(buf, static_cast<std::size_t>(n));
      started = out.find("\"server started\"") != std::string::npos;
    }
    auto t1 = Clock::now();
    if (!started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      std::fprintf(stderr, "bench_peer: engine printed no \"server started\" line\n");
      std::exit(2);
    }
    starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rss.push_back(static_cast<double>(rssKiB(pid)));
    kill(pid, SIGTERM);
    // Keep draining so that the shutdown lines never block the engine.
    while (read(pipeFds[0], buf, sizeof buf) > 0) {
    }
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
  }
  std::printf(
      "{\"runs\":%d,\"start_ms_p50\":%.2f,\"start_ms_min\":%.2f,\"idle_rss_kib_p50\":%.0f}\n", runs,
      percentile(starts, 0.5), *std::min_element(starts.begin(), starts.end()),
      percentile(rss, 0.5));
}

int usage() {
  std::fprintf(stderr, "usage: see the comment at the top of bench/tools/bench_peer.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then returns an error instead of ending the process. An
  // ignored signal stays ignored across exec, so the engine started by runStartup inherits this.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3)
    return usage();
  std::string mode = argv[1];
  // The server modes never return, so they need no return statement here. A mode with too few
  // arguments matches none of the conditions and falls through to usage.
  if (mode == "sse-target")
    runSSETarget(std::atoi(argv[2]));
  if (mode == "ws-echo")
    runEcho(std::atoi(argv[2]));
  if (mode == "byte-pipe" && argc >= 6) {
    runBytePipe(std::atoi(argv[2]), std::atoi(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
  }
  if (mode == "sse-client" && argc >= 7) {
    std::string body = argv[5];
    runSSEClient(std::atoi(argv[2]), argv[3], argv[4], body == "-" ? "" : body,
                 std::string(argv[6]) == "1");
    return 0;
  }
  if (mode == "ws-rtt" && argc >= 6) {
    runWsRtt(std::atoi(argv[2]), argv[3], std::stoull(argv[4]), std::atof(argv[5]));
    return 0;
  }
  if (mode == "ws-bulk" && argc >= 6) {
    runWsBulk(std::atoi(argv[2]), argv[3], std::stoull(argv[4]), std::atol(argv[5]));
    return 0;
  }
  if (mode == "ws-idle" && argc >= 5) {
    runWsIdle(std::atoi(argv[2]), argv[3], std::atol(argv[4]));
    return 0;
  }
  if (mode == "startup" && argc >= 4) {
    runStartup(argv[2], std::atoi(argv[3]));
    return 0;
  }
  return usage();
}
