#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "asio/token.hpp"
#include "asio/buffers.hpp"
#include "engine/live_tasks.hpp"
#include "http/framing.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "log/logger.hpp"

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t bodyReadChunk = 64 * 1024;
constexpr std::size_t maxDiscardBytes = 256 * 1024;
constexpr auto newConnectionGrace = std::chrono::seconds(5);

/// Room to make for the next piece of a request body. resize() zero-fills what it adds, so the
/// room is what is left of an announced length, and for a chunked body it grows with what has
/// arrived (4 KiB first): a small body costs a small buffer, a large one is read 64 KiB at a time.
std::size_t bodyChunkSize(boost::optional<std::uint64_t> remaining, std::size_t received) {
  if (remaining) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 1, bodyReadChunk));
  }
  return std::clamp<std::size_t>(received, 4096, bodyReadChunk);
}

/// "Tue, 15 Dec 2026 05:22:04 GMT", cached per second and thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {text.data(), length};
}

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session state shared by the request, the response writer and the session loop. Everything here
// runs on the connection's strand.
struct Connection::Impl final : Request, ResponseWriter {
  Impl(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state)
      : Stream(std::move(socket)), Server(std::move(state)) {
    // Lets writeBuffers try a write without waiting; asynchronous operations are not affected.
    error_code ignored;
    Stream.socket().non_blocking(true, ignored);
  }

  beast::tcp_stream Stream;
  std::shared_ptr<ServerState> Server;
  std::atomic<ConnState> State{ConnState::New};
  Clock::time_point Created = Clock::now();
  beast::flat_buffer Buffer;
  bool Closed = false;  // the socket was closed (by us or by the shutdown)
  bool TakenOver = false;
  // The page ended its side of the connection (or it failed): once the answers to what has
  // arrived are written, nothing more can come, so the connection closes.
  bool PeerEnded = false;

  // Per request.
  std::optional<RequestParser> Parser;
  Clock::time_point ReadDeadline;
  Clock::time_point WriteDeadline;
  bool BodyConsumed = false;
  bool CloseAfter = false;
  bool SentContinue = false;
  std::unique_ptr<StopSignal> Done;

  // Watch for the peer going away while the handler works. A watch whose generation is not the
  // current one has been stopped, and its late completion is ignored.
  bool Watching = false;
  std::uint64_t WatchGeneration = 0;
  asio::cancellation_signal WatchCancel;
  std::array<char, 1> WatchByte{};

  // Answer.
  HeaderList Out;
  int Status = 0;
  bool HeadSent = false;
  bool Chunked = false;
  bool WriteFailed = false;
  std::string BodyBuffer;

  void resetForRequest() {
    Method.clear();
    Target.clear();
    Path.clear();
    RawQuery.clear();
    Headers.clear();
    Version = 11;
    BodyConsumed = false;
    SentContinue = false;
    Done = std::make_unique<StopSignal>();
    Watching = false;
    Out.clear();
    Status = 0;
    HeadSent = false;
    Chunked = false;
    WriteFailed = false;
    BodyBuffer.clear();
  }

  void closeSocket() {
    if (Closed || TakenOver) {
      return;
    }
    Closed = true;
    error_code ignored;
    Stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Stream.close();
  }

  // ----- Request -----
  asio::awaitable<BodyRead> readBody(std::int64_t limit) override {
    BodyRead result;
    if (BodyConsumed || TakenOver || !Parser) {
      co_return result;
    }
    BodyConsumed = true;
    auto max = static_cast<std::size_t>(limit < 0 ? 0 : limit);
    auto& parser = *Parser;
    if (!parser.is_done() && !SentContinue && Version >= 11 &&
        headerHasToken(Headers, "Expect", "100-continue")) {
      SentContinue = true;
      static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
      Stream.expires_at(WriteDeadline);
      auto [wec, wn] = co_await asio::async_write(Stream, asio::buffer(continueLine), token);
      (void)wn;
      if (wec) {
        result.Error = wec;
        CloseAfter = true;
        Done->fire();
        co_return result;
      }
    }
    if (auto length = parser.content_length()) {
      result.Data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, max + 1)));
    }
    while (!parser.is_done()) {
      std::size_t before = result.Data.size();
      std::size_t chunk = bodyChunkSize(parser.content_length_remaining(), before);
      result.Data.resize(before + chunk);
      parser.get().body().data = result.Data.data() + before;
      parser.get().body().size = chunk;
      auto [ec, n] = co_await readBefore(ReadDeadline, parser);
      (void)n;
      std::size_t got = chunk - parser.get().body().size;
      result.Data.resize(before + got);
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        result.Error = ec;
        CloseAfter = true;
        Done->fire();
        co_return result;
      }
      if (result.Data.size() > max) {
        result.Data.resize(max);
        result.TooLarge = true;
        CloseAfter = true;
        co_return result;
      }
    }
    startWatch();
    co_return result;
  }

  StopSignal& done() override { return *Done; }

  asio::awaitable<std::optional<TakenConnection>> takeOver() override {
    if (HeadSent || TakenOver || Closed) {
      co_return std::nullopt;
    }
    stopWatch();
    TakenOver = true;
    {
      std::lock_guard lock(Server->Mutex);
      Server->Connections.erase(Owner);
    }
    Stream.expires_never();
    TakenConnection taken{Stream.release_socket(), {}};
    auto data = Buffer.data();
    taken.Buffered.assign(static_cast<const char*>(data.data()), data.size());
    Buffer.consume(Buffer.size());
    co_return std::optional<TakenConnection>(std::move(taken));
  }

  // ----- ResponseWriter -----
  HeaderList& header() override { return Out; }

  void writeHeader(int status) override {
    if (Status == 0 && !HeadSent) {
      Status = status;
    }
  }

  asio::awaitable<bool> write(std::string_view data) override {
    if (TakenOver || WriteFailed) {
      co_return false;
    }
    if (!HeadSent) {
      BodyBuffer.append(data);
      co_return true;
    }
    co_return co_await sendBodyPiece(data);
  }

  asio::awaitable<bool> writeOwned(std::string data) override {
    if (TakenOver || WriteFailed) {
      co_return false;
    }
    if (!HeadSent) {
      if (BodyBuffer.empty()) {
        BodyBuffer = std::move(data);  // the whole answer body so far: keep it, no copy
      } else {
        BodyBuffer.append(data);
      }
      co_return true;
    }
    co_return co_await sendBodyPiece(data);
  }

  asio::awaitable<bool> flush() override {
    if (TakenOver || WriteFailed) {
      co_return false;
    }
    if (HeadSent) {
      co_return true;
    }
    co_return co_await sendHead(/*streaming=*/true);
  }

  // ----- Writing -----
  bool isHead() const { return Method == "HEAD"; }

  std::string buildHead(bool streaming) {
    if (Status == 0) {
      Status = 200;
    }
    bool noBody = bodyForbidden(Status);
    std::string head;
    head.reserve(256 + Out.size() * 48);
    head.append(Version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    head.append(std::to_string(Status));
    head.push_back(' ');
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(Status)));
    head.append(reason.data(), reason.size());
    head.append("\r\n");
    bool hasDate = false;
    for (const auto& h : Out) {
      if (equalsIgnoreCase(h.Name, "Content-Length") || equalsIgnoreCase(h.Name, "Transfer-Encoding")) {
        continue;
      }
      if (equalsIgnoreCase(h.Name, "Connection")) {
        if (equalsIgnoreCase(h.Value, "close")) {
          CloseAfter = true;
        }
        continue;  // the server decides the connection header itself below
      }
      hasDate = hasDate || equalsIgnoreCase(h.Name, "Date");
      head.append(h.Name).append(": ").append(h.Value).append("\r\n");
    }
    if (!hasDate) {
      head.append("Date: ").append(httpDate()).append("\r\n");
    }
    if (Server->ShuttingDown.load()) {
      CloseAfter = true;
    }
    if (!noBody) {
      if (streaming) {
        if (Version >= 11) {
          Chunked = !isHead();
          if (Chunked) {
            head.append("Transfer-Encoding: chunked\r\n");
          }
        } else {
          CloseAfter = true;  // the end of the body is the end of the connection
        }
      } else {
        head.append("Content-Length: ").append(std::to_string(BodyBuffer.size())).append("\r\n");
      }
    }
    bool keepAliveHeader = false;
    for (const auto& h : Out) {
      if (equalsIgnoreCase(h.Name, "Connection") && equalsIgnoreCase(h.Value, "keep-alive")) {
        keepAliveHeader = true;
      }
    }
    if (CloseAfter) {
      // HTTP/1.0 closes unless kept alive: saying so is for HTTP/1.1 and later only.
      if (Version >= 11) {
        head.append("Connection: close\r\n");
      }
    } else if (Version < 11) {
      head.append("Connection: keep-alive\r\n");
    } else if (keepAliveHeader) {
      head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
    return head;
  }

  asio::awaitable<bool> writeBuffers(std::array<asio::const_buffer, 3> buffers) {
    error_code ec;
    if (Clock::now() >= WriteDeadline) {
      // The stream's timer would not stop a write that the socket takes at once: the first
      // write after the deadline fails here, whatever room the socket has.
      ec = beast::error::timeout;
      closeSocket();
    } else {
      // The socket usually takes an answer at once: written here, it needs neither the stream's
      // timer nor a hand-over of the completion through the event loop. What the socket does
      // not take goes out asynchronously under the deadline.
      std::size_t n = writeNow(Stream.socket(), buffers, ec);
      if (!ec && n < asio::buffer_size(buffers)) {
        Stream.expires_at(WriteDeadline);
        std::tie(ec, n) = co_await asio::async_write(Stream, dropFront(buffers, n), token);
      }
    }
    if (ec) {
      WriteFailed = true;
      CloseAfter = true;
      Done->fire();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> sendHead(bool streaming) {
    std::string head = buildHead(streaming);
    HeadSent = true;
    std::string body = std::move(BodyBuffer);
    BodyBuffer.clear();
    bool sendBody = !isHead() && !bodyForbidden(Status) && !body.empty();
    if (!sendBody) {
      co_return co_await writeBuffers({asio::buffer(head), asio::const_buffer(), asio::const_buffer()});
    }
    if (!streaming || !Chunked) {
      co_return co_await writeBuffers({asio::buffer(head), asio::buffer(body), asio::const_buffer()});
    }
    if (!co_await writeBuffers({asio::buffer(head), asio::const_buffer(), asio::const_buffer()})) {
      co_return false;
    }
    co_return co_await sendBodyPiece(body);
  }

  asio::awaitable<bool> sendBodyPiece(std::string_view data) {
    if (isHead() || bodyForbidden(Status) || data.empty()) {
      co_return true;
    }
    if (!Chunked) {
      co_return co_await writeBuffers({asio::buffer(data), asio::const_buffer(), asio::const_buffer()});
    }
    std::array<char, 24> sizeLine{};
    int len = std::snprintf(sizeLine.data(), sizeLine.size(), "%zx\r\n", data.size());
    static constexpr std::string_view crlf = "\r\n";
    co_return co_await writeBuffers({asio::buffer(sizeLine.data(), static_cast<std::size_t>(len)),
                                     asio::buffer(data), asio::buffer(crlf)});
  }

  /// Completes the answer after the handler returned.
  asio::awaitable<void> finishAnswer() {
    if (WriteFailed) {
      co_return;
    }
    if (!HeadSent) {
      co_await sendHead(/*streaming=*/false);
      co_return;
    }
    if (Chunked) {
      static constexpr std::string_view lastChunk = "0\r\n\r\n";
      co_await writeBuffers({asio::buffer(lastChunk), asio::const_buffer(), asio::const_buffer()});
    }
  }

  // ----- Peer watch -----
  // The watch peeks at one byte, so nothing is taken from the socket: a page that sends its next
  // request early (pipelining) finds it there, and so does a connection that is taken over.
  void startWatch() {
    if (Watching || TakenOver || Closed) {
      return;
    }
    Watching = true;
    const std::uint64_t generation = ++WatchGeneration;
    Stream.socket().async_receive(
        asio::buffer(WatchByte), asio::socket_base::message_peek,
        asio::bind_cancellation_slot(
            WatchCancel.slot(),
            [self = Owner->shared_from_this(), this, generation](error_code ec, std::size_t n) {
              if (ec == asio::error::operation_aborted || (!ec && n > 0)) {
                return;  // stopped, or the start of a pipelined request has arrived
              }
              // The page closed, half-closed or reset its connection. Asio takes an end seen
              // here as the socket's last word and would not try a later read at once, so the
              // session must not wait for another request either.
              PeerEnded = true;
              if (generation == WatchGeneration) {
                CloseAfter = true;
                Done->fire();
              } else if (State.load() == ConnState::Idle) {
                closeSocket();  // the answer is out and the session waits in vain: end it
              }
            }));
  }

  void stopWatch() {
    if (!Watching) {
      return;
    }
    Watching = false;
    ++WatchGeneration;
    WatchCancel.emit(asio::cancellation_type::all);
  }

  /// Skips what the handler left of the request body, so the next request can be read. Gives up
  /// (and closes) past a bound.
  asio::awaitable<void> discardBody() {
    if (!Parser || Parser->is_done() || CloseAfter) {
      if (Parser && !Parser->is_done()) {
        CloseAfter = true;
      }
      co_return;
    }
    std::array<char, 16 * 1024> scratch{};
    std::size_t discarded = 0;
    auto& parser = *Parser;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      auto [ec, n] = co_await readBefore(ReadDeadline, parser);
      (void)n;
      discarded += scratch.size() - parser.get().body().size;
      if ((ec && ec != bhttp::error::need_buffer) || discarded > maxDiscardBytes) {
        CloseAfter = true;
        co_return;
      }
    }
  }

  /// Reads more of the request body, failing with a time-out once `deadline` has passed: the
  /// stream's timer alone would not stop a client whose bytes keep arriving in time for each read.
  asio::awaitable<std::tuple<error_code, std::size_t>> readBefore(Clock::time_point deadline,
                                                                  RequestParser& parser) {
    if (Clock::now() >= deadline) {
      co_return std::tuple<error_code, std::size_t>{beast::error::timeout, 0};
    }
    Stream.expires_at(deadline);
    co_return co_await bhttp::async_read(Stream, Buffer, parser, token);
  }

  asio::awaitable<void> writeRaw(std::string_view text) {
    Stream.expires_at(Clock::now() + Server->Limits.WriteTimeout);
    co_await asio::async_write(Stream, asio::buffer(text), token);
  }

  /// A request line of HTTP/1.2 to 1.9 is served as HTTP/1.1; the parser refuses every version
  /// but 1.0 and 1.1 and leaves the head it refused in the buffer, so the version digit is
  /// rewritten there and the head parsed again. False when the line is no such line.
  bool serveLaterMinorVersionAsHTTP11() {
    auto data = Buffer.data();
    std::string_view head(static_cast<const char*>(data.data()), data.size());
    std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) {
      return false;
    }
    auto digit = laterMinorVersionDigit(head.substr(0, lineEnd));
    if (!digit) {
      return false;
    }
    static_cast<char*>(data.data())[*digit] = '1';
    return true;
  }

  /// The answer to a head refused for its framing; the connection closes after it.
  static std::string rawRefusal(const FramingRefusal& refusal) {
    auto status = bhttp::int_to_status(static_cast<unsigned>(refusal.Status));
    auto reason = bhttp::obsolete_reason(status);
    std::string out = "HTTP/1.1 " + std::to_string(refusal.Status) + " ";
    out.append(reason.data(), reason.size());
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out.append(refusal.Text);
    return out;
  }

  // ----- Session -----
  asio::awaitable<bool> waitForRequestStart(bool first) {
    if (Buffer.size() > 0) {
      State = ConnState::Active;
      co_return true;
    }
    State = first ? ConnState::New : ConnState::Idle;
    if (!first && (Server->ShuttingDown.load() || PeerEnded)) {
      co_return false;
    }
    Stream.expires_after(first ? Server->Limits.ReadTimeout : Server->Limits.IdleTimeout);
    auto [ec, n] = co_await Stream.async_read_some(Buffer.prepare(4096), token);
    if (ec || n == 0) {
      co_return false;
    }
    Buffer.commit(n);
    State = ConnState::Active;
    co_return true;
  }

  asio::awaitable<void> session() {
    bool first = true;
    while (!Closed) {
      if (!co_await waitForRequestStart(first)) {
        break;
      }
      bool firstRequest = first;
      first = false;
      ReadDeadline = firstRequest ? Created + Server->Limits.ReadTimeout
                                  : Clock::now() + Server->Limits.ReadTimeout;
      resetForRequest();
      CloseAfter = false;
      Parser.emplace();
      Parser->header_limit(static_cast<std::uint32_t>(Server->Limits.MaxHeadBytes));
      Parser->body_limit(boost::none);
      Stream.expires_at(ReadDeadline);
      auto [ec, n] = co_await bhttp::async_read_header(Stream, Buffer, *Parser, token);
      (void)n;
      if (ec == bhttp::error::bad_version && serveLaterMinorVersionAsHTTP11()) {
        Parser.emplace();
        Parser->header_limit(static_cast<std::uint32_t>(Server->Limits.MaxHeadBytes));
        Parser->body_limit(boost::none);
        std::tie(ec, n) = co_await bhttp::async_read_header(Stream, Buffer, *Parser, token);
      }
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await writeRaw(
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::eof && ec != asio::error::connection_reset &&
                   ec != asio::error::operation_aborted) {
          co_await writeRaw(
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
        }
        break;
      }
      WriteDeadline = Clock::now() + Server->Limits.WriteTimeout;
      auto& message = Parser->get();
      Method = std::string(message.method_string());
      Target = std::string(message.target());
      Version = message.version() >= 11 ? 11 : 10;
      Headers = std::move(Parser->Fields);
      if (auto refusal = checkFraming(Headers, Version)) {
        co_await writeRaw(rawRefusal(*refusal));
        break;
      }
      if (Target != "*") {
        auto split = splitTarget(Target);
        if (!split) {
          co_await writeRaw(
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request: malformed request target");
          break;
        }
        Path = std::move(split->first);
        RawQuery = std::move(split->second);
      }
      if (!Parser->keep_alive()) {
        CloseAfter = true;
      }
      if (Parser->is_done()) {
        BodyConsumed = true;
        startWatch();
      }

      bool failed = false;
      try {
        co_await Server->Handler(*this, *this);
      } catch (const std::exception& e) {
        logServerMessage(std::string("http: panic serving request: ") + e.what());
        failed = true;
      }
      stopWatch();
      Done->fire();
      if (TakenOver) {
        co_return;
      }
      if (failed) {
        break;
      }
      // Only a body left unread is worth the call: the task's frame holds the 16 KiB scratch.
      if (!CloseAfter && Parser && !Parser->is_done()) {
        co_await discardBody();
      }
      co_await finishAnswer();
      if (CloseAfter || WriteFailed || Server->ShuttingDown.load()) {
        break;
      }
    }
    closeSocket();
  }

  Connection* Owner = nullptr;
};

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state)
    : P(std::make_unique<Impl>(std::move(socket), state)) {
  P->Owner = this;
  std::lock_guard lock(state->Mutex);
  state->Connections.insert(this);
}

Connection::~Connection() {
  std::lock_guard lock(P->Server->Mutex);
  P->Server->Connections.erase(this);
}

asio::awaitable<void> Connection::run() {
  LiveTask task;
  try {
    co_await P->session();
  } catch (const std::exception& e) {
    logServerMessage(std::string("http: connection failed: ") + e.what());
    P->closeSocket();
  }
  if (!P->TakenOver) {
    std::lock_guard lock(P->Server->Mutex);
    P->Server->Connections.erase(this);
  }
}

bool Connection::closeIfIdle() {
  ConnState state = P->State.load();
  bool oldNew = state == ConnState::New && Clock::now() - P->Created > newConnectionGrace;
  if (state != ConnState::Idle && !oldNew) {
    return false;
  }
  auto self = weak_from_this().lock();
  if (!self) {
    return true;  // already on its way out
  }
  asio::post(P->Stream.get_executor(), [self] {
    ConnState now = self->P->State.load();
    if (now == ConnState::Idle || now == ConnState::New) {
      self->P->closeSocket();
    }
  });
  return true;
}

}  // namespace engine
