#include "ws/connection.hpp"

#include "asio/buffers.hpp"
#include "asio/token.hpp"
#include "engine/async_mutex.hpp"
#include "engine/deadline_guard.hpp"
#include "engine/live_tasks.hpp"
#include "http/answer_limit.hpp"
#include "ws/frame.hpp"
#include "ws/spare_buffers.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/rand.h>

namespace engine::ws {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const std::size_t maxMessageBytes = maxAnswerBodyBytes;

namespace {

/// Time allowed to a pong, a close answer or a protocol-violation close: waiting for the write
/// lock and writing together.
constexpr auto controlReplyTimeout = std::chrono::seconds(1);

/// How long a connection that refused a message past its limit goes on reading and dropping
/// what the peer sends before it closes.
constexpr auto lingerAfterTooBig = std::chrono::seconds(1);

constexpr std::uint16_t closeMessageTooBig = 1009;

/// Payloads of data messages are read straight into the message in steps of at most this size,
/// so that a frame announcing a huge length costs memory only as its bytes arrive.
constexpr std::size_t maxDirectReadStep = std::size_t{1} << 20;

/// Client-side frames masked into one buffer and written with one system call.
constexpr std::size_t framesPerWrite = 16;

/// Fills `out` with fresh bytes from OpenSSL's generator for masking keys. Small amounts come
/// from a per-thread reserve drawn 4 KiB at a time: each draw from OpenSSL costs a getpid()
/// system call (its fork check), which every message of a tunnel would otherwise pay.
bool randomMaskBytes(unsigned char* out, std::size_t size) {
  constexpr std::size_t reserveSize = 4096;
  thread_local std::array<unsigned char, reserveSize> reserve{};
  thread_local std::size_t left = 0;
  if (size > reserveSize / 4) {
    return RAND_bytes(out, static_cast<int>(size)) == 1;
  }
  if (left < size) {
    if (RAND_bytes(reserve.data(), static_cast<int>(reserve.size())) != 1) {
      return false;
    }
    left = reserve.size();
  }
  // Each byte is handed out once, from the end of what is left.
  std::memcpy(out, reserve.data() + left - size, size);
  left -= size;
  return true;
}

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(tcp::socket socket) : Socket(std::move(socket)) {
    error_code ignored;
    // Lets readNow try a read without waiting; asynchronous operations are not affected.
    Socket.non_blocking(true, ignored);
  }

  asio::any_io_executor executor() override { return Socket.get_executor(); }

  asio::awaitable<error_code> waitReadable() override {
    auto [ec] = co_await Socket.async_wait(tcp::socket::wait_read, token);
    co_return ec;
  }

  std::pair<error_code, std::size_t> readNow(asio::mutable_buffer buffer) {
    error_code ec;
    std::size_t n = Socket.read_some(buffer, ec);
    return {ec, n};
  }

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(
      asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await Socket.async_read_some(buffer, token);
    co_return std::pair{ec, n};
  }

  asio::awaitable<error_code> writeAll(std::array<asio::const_buffer, 2> buffers) override {
    // The socket usually takes a message at once: writing it here spares the hand-over of an
    // asynchronous write's completion through the event loop. What it does not take goes out
    // asynchronously.
    error_code ec;
    const std::size_t n = writeNow(Socket, buffers, ec);
    if (ec) {
      co_return ec;
    }
    if (n == asio::buffer_size(buffers)) {
      co_return error_code{};
    }
    auto [wec, written] = co_await asio::async_write(Socket, dropFront(buffers, n), token);
    (void)written;
    co_return wec;
  }

  void close() override {
    error_code ignored;
    Socket.close(ignored);
  }

  void shutdownSend() override {
    error_code ignored;
    Socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  tcp::socket Socket;
};

class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(std::unique_ptr<asio::ssl::stream<tcp::socket>> stream,
                std::shared_ptr<asio::ssl::context> context)
      : Context(std::move(context)), Stream(std::move(stream)) {}

  asio::any_io_executor executor() override { return Stream->get_executor(); }

  // The TLS layer may hold decrypted or undecrypted bytes the socket no longer shows, so a wait
  // on the socket could miss them: report readable at once and let the read wait.
  asio::awaitable<error_code> waitReadable() override { co_return error_code{}; }

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(
      asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await Stream->async_read_some(buffer, token);
    co_return std::pair{ec, n};
  }

  asio::awaitable<error_code> writeAll(std::array<asio::const_buffer, 2> buffers) override {
    auto [ec, n] = co_await asio::async_write(*Stream, buffers, token);
    (void)n;
    co_return ec;
  }

  void close() override {
    error_code ignored;
    Stream->lowest_layer().close(ignored);
  }

  void shutdownSend() override {
    error_code ignored;
    Stream->lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  std::shared_ptr<asio::ssl::context> Context;  // outlives the stream
  std::unique_ptr<asio::ssl::stream<tcp::socket>> Stream;
};

std::string closeText(const ClosePayload& close) {
  if (!close.Code) {
    return "websocket: close frame without code";
  }
  std::string text = "websocket: close " + std::to_string(*close.Code);
  if (!close.Reason.empty()) {
    text += ": ";
    text += close.Reason;
  }
  return text;
}

}  // namespace

struct Connection::Impl {
  Impl(Role side, std::unique_ptr<ByteStream> stream, std::string buffered, std::size_t bufferSize)
      : Side(side),
        Peer(side == Role::Server ? Sender::Client : Sender::Server),
        Stream(std::move(stream)),
        Tcp(dynamic_cast<TcpByteStream*>(Stream.get())),
        BufferSize(bufferSize) {
    if (!buffered.empty()) {
      Buf = SpareBuffer(std::max(BufferSize, buffered.size()));
      std::memcpy(Buf.get(), buffered.data(), buffered.size());
      End = buffered.size();
    }
  }

  Role Side;
  Sender Peer;
  std::unique_ptr<ByteStream> Stream;
  TcpByteStream* Tcp;  // Stream when it is plain TCP, whose reads can be tried without waiting
  std::size_t BufferSize;

  // Read side. Unread bytes are Buf[Start, End). No buffer is held while the connection idles.
  SpareBuffer Buf;
  std::size_t Start = 0;
  std::size_t End = 0;
  // The last read took fewer bytes than it had room for: the socket had nothing more then, so a
  // read before waiting would only find it empty. The wait itself re-arms the socket's readiness
  // and sees bytes that came in since. False again once a wait has seen bytes.
  bool Drained = false;
  std::optional<ReadResult> Failure;  // sticky once a read failed
  std::size_t MessageLimit = maxMessageBytes;
  // Reading and dropping after a close 1009; the connection closes itself at the end of it.
  bool Lingering = false;

  // Write side. Writers and control replies take turns under Lock.
  AsyncMutex Lock;
  bool CloseSent = false;
  bool Closed = false;

  std::string_view unread() const { return {Buf.get() + Start, End - Start}; }

  /// Takes a read buffer from the thread's spares when the connection holds none.
  void holdBuffer() {
    if (!Buf) {
      Buf = SpareBuffer(BufferSize);
    }
  }

  void closeNow() {
    if (Closed || Lingering) {
      return;
    }
    Closed = true;
    Stream->close();
  }

  /// Waits until the stream has bytes while none are buffered. An idle connection waits here, in
  /// a small coroutine frame and without a read buffer.
  asio::awaitable<error_code> waitForData() {
    if (Start != End) {
      co_return error_code{};
    }
    Start = End = 0;
    // Bytes are likely there (a wait saw them, or the last read filled its room): take them
    // without a trip through the event loop. This is also the read that follows a reader's own
    // wait for a message to begin; waiting again there would cost a re-arm and a wake-up.
    if (Tcp != nullptr && !Drained) {
      holdBuffer();
      auto [ec, n] = Tcp->readNow(asio::buffer(Buf.get(), Buf.size()));
      if (!ec) {
        End = n;
        Drained = n < Buf.size();
        co_return error_code{};
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return ec;
      }
    }
    // Idle from here on: give the buffer back while waiting.
    Buf.reset();
    error_code ec = co_await Stream->waitReadable();
    if (!ec) {
      Drained = false;
    }
    co_return ec;
  }

  /// Reads some bytes into `buffer`. While bytes are likely there (after a wait that saw them,
  /// or a read that filled its room) a TCP stream is read at once, which spares the hand-over of
  /// an asynchronous read's completion through the event loop; otherwise, or when the socket
  /// turns out empty, the read waits.
  asio::awaitable<std::pair<error_code, std::size_t>> readInto(asio::mutable_buffer buffer) {
    if (Tcp != nullptr && !Drained) {
      auto [ec, n] = Tcp->readNow(buffer);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        Drained = !ec && n < buffer.size();
        co_return std::pair{ec, n};
      }
    }
    auto [ec, n] = co_await Stream->readSome(buffer);
    Drained = !ec && n < buffer.size();
    co_return std::pair{ec, n};
  }

  /// Reads more bytes into the buffer, keeping the unread ones.
  asio::awaitable<error_code> fill() {
    if (Start == End) {
      error_code ec = co_await waitForData();
      if (ec || End > 0) {
        co_return ec;
      }
    } else if (Start > 0) {
      std::memmove(Buf.get(), Buf.get() + Start, End - Start);
      End -= Start;
      Start = 0;
    }
    holdBuffer();
    auto [ec, n] = co_await readInto(asio::buffer(Buf.get() + End, Buf.size() - End));
    if (ec) {
      co_return ec;
    }
    End += n;
    co_return error_code{};
  }

  /// Reads a control frame's payload (at most 125 bytes) through the buffer.
  asio::awaitable<error_code> readSmallPayload(std::size_t length, std::string& out) {
    while (End - Start < length) {
      error_code ec = co_await fill();
      if (ec) {
        co_return ec;
      }
    }
    out.assign(Buf.get() + Start, length);
    Start += length;
    co_return error_code{};
  }

  /// Appends a data frame's payload to `body`: first what the buffer holds, then short rests
  /// through the buffer and long ones straight into the message.
  asio::awaitable<error_code> readPayload(std::uint64_t length, std::string& body) {
    std::uint64_t remaining = length;
    while (remaining > 0) {
      std::size_t available = End - Start;
      if (available > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining));
        body.append(Buf.get() + Start, take);
        Start += take;
        remaining -= take;
        continue;
      }
      if (remaining <= BufferSize) {
        error_code ec = co_await fill();
        if (ec) {
          co_return ec;
        }
        continue;
      }
      std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, maxDirectReadStep));
      std::size_t at = body.size();
      body.resize(at + step);
      std::size_t got = 0;
      while (got < step) {
        auto [ec, n] = co_await readInto(asio::buffer(body.data() + at + got, step - got));
        if (ec) {
          body.resize(at + got);
          co_return ec;
        }
        got += n;
      }
      remaining -= step;
    }
    co_return error_code{};
  }

  ReadResult fail(ReadStatus status, std::string error,
                  std::optional<std::uint16_t> code = std::nullopt) {
    ReadResult result;
    result.Status = status;
    result.CloseCode = code;
    result.Error = std::move(error);
    Failure = result;
    return result;
  }

  /// Writes one frame (header and payload) under the caller's lock.
  asio::awaitable<error_code> writeFrameLocked(Opcode opcode, std::string_view payload) {
    if (Side == Role::Server) {
      char header[maxFrameHeaderSize];
      std::size_t headerSize = writeFrameHeader(header, true, opcode, payload.size(), std::nullopt);
      co_return co_await Stream->writeAll(
          {asio::buffer(header, headerSize), asio::buffer(payload.data(), payload.size())});
    }
    // Client side: masked frames of at most targetBufferSize payload bytes, a fresh mask each.
    std::size_t frames =
        payload.empty() ? 1 : (payload.size() + targetBufferSize - 1) / targetBufferSize;
    // Up to framesPerWrite frames are masked into the scratch buffer and go out in one write:
    // the frames on the wire are the same, with a sixteenth of the system calls. The scratch
    // buffer has one of two sizes (one frame, or a full batch), so that it comes from the spares.
    std::size_t batch = std::min(frames, framesPerWrite);
    constexpr std::size_t slot = maxFrameHeaderSize + targetBufferSize;
    SpareBuffer scratch(batch * slot);
    std::array<unsigned char, framesPerWrite * 4> masks;
    std::size_t used = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      if (i % batch == 0 && !randomMaskBytes(masks.data(), std::min(batch, frames - i) * 4)) {
        co_return make_error_code(boost::system::errc::io_error);
      }
      std::size_t offset = i * targetBufferSize;
      std::size_t size = std::min(targetBufferSize, payload.size() - offset);
      std::size_t m = (i % batch) * 4;
      MaskKey key{masks[m], masks[m + 1], masks[m + 2], masks[m + 3]};
      Opcode frameOpcode = i == 0 ? opcode : Opcode::Continuation;
      char* frame = scratch.get() + used;
      std::size_t headerSize = writeFrameHeader(frame, i + 1 == frames, frameOpcode, size, key);
      copyMasked(frame + headerSize, payload.data() + offset, size, key);
      used += headerSize + size;
      if ((i + 1) % batch == 0 || i + 1 == frames) {
        error_code ec =
            co_await Stream->writeAll({asio::buffer(scratch.get(), used), asio::const_buffer()});
        if (ec) {
          co_return ec;
        }
        used = 0;
      }
    }
    co_return error_code{};
  }
};

namespace {

// A data write or a requested close frame, on the connection's strand.
asio::awaitable<error_code> writeOnStrand(std::shared_ptr<Connection> self, Connection::Impl* p,
                                          Opcode opcode, std::string_view payload) {
  AsyncMutex::Guard lock = p->Lock.tryLock();  // the usual case, without a wait's coroutine
  if (!lock.ownsLock()) {
    lock = co_await p->Lock.lockUntil(Clock::time_point::max());
  }
  if (!lock.ownsLock()) {
    co_return make_error_code(asio::error::operation_aborted);
  }
  if (p->Closed) {
    co_return make_error_code(asio::error::not_connected);
  }
  if (p->CloseSent) {
    co_return make_error_code(asio::error::shut_down);
  }
  if (opcode == Opcode::Close) {
    p->CloseSent = true;
  }
  error_code ec = co_await p->writeFrameLocked(opcode, payload);
  (void)self;  // keeps the connection alive while the write runs
  co_return ec;
}

// A pong, close answer or protocol-violation close: dropped when the lock is not free within the
// deadline; when the write itself overruns the deadline the network connection is closed, since
// a half-written frame leaves the stream unusable.
asio::awaitable<bool> controlReply(std::shared_ptr<Connection> self, Connection::Impl* p,
                                   Opcode opcode, std::string payload) {
  Clock::time_point deadline = Clock::now() + controlReplyTimeout;
  AsyncMutex::Guard lock = p->Lock.tryLock();  // the usual case, without a wait's coroutine
  if (!lock.ownsLock()) {
    lock = co_await p->Lock.lockUntil(deadline);
  }
  if (!lock.ownsLock()) {
    co_return false;
  }
  if (p->Closed || p->CloseSent) {
    co_return false;
  }
  if (opcode == Opcode::Close) {
    p->CloseSent = true;
  }
  std::weak_ptr<Connection> weak = self;
  DeadlineGuard overrun(self->executor(), deadline, [weak] {
    if (auto conn = weak.lock()) {
      conn->close();
    }
  });
  error_code ec = co_await p->writeFrameLocked(opcode, payload);
  overrun.dismiss();
  co_return !ec;
}

// After a close 1009: the peer is likely still sending the rest of its message. Closing now would
// answer those bytes with a reset, which can destroy the close frame before the peer reads it.
// Instead the sending direction ends (the peer reads the close frame, then the end) and what the
// peer still sends is read and dropped until it closes its side, for a second at most. The caller
// has set Lingering and shut the sending direction already, before anyone could close the
// connection.
asio::awaitable<void> lingerThenClose(std::shared_ptr<Connection> self, Connection::Impl* p) {
  LiveTask live;
  DeadlineGuard limit(self->executor(), lingerAfterTooBig, [p, self] {
    p->Stream->close();  // ends the read below
  });
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await p->Stream->readSome(asio::buffer(sink));
    if (ec) {
      break;
    }
  }
  limit.dismiss();
  p->Lingering = false;
  p->closeNow();
}

}  // namespace

Connection::Connection(Role role, std::unique_ptr<ByteStream> stream, std::string buffered,
                       std::size_t bufferSize)
    : Side(role), Executor(stream->executor()) {
  P = std::make_unique<Impl>(role, std::move(stream), std::move(buffered), bufferSize);
}

Connection::~Connection() = default;

void Connection::setMessageLimit(std::size_t bytes) {
  P->MessageLimit = bytes;
}

asio::awaitable<ReadResult> Connection::readMessage() {
  std::shared_ptr<Connection> self = shared_from_this();
  if (P->Failure) {
    co_return *P->Failure;
  }
  // The wait for a message to begin happens here, before the larger frame of the reader exists.
  error_code ec = co_await P->waitForData();
  if (ec) {
    co_return P->fail(ReadStatus::ConnectionFailed, ec.message());
  }
  co_return co_await readFrames();
}

asio::awaitable<ReadResult> Connection::readFrames() {
  std::shared_ptr<Connection> self = shared_from_this();
  Impl& p = *P;
  ReadResult result;
  result.Status = ReadStatus::Message;
  bool inMessage = false;
  for (;;) {
    FrameHeader header;
    for (;;) {
      HeaderParse parse = parseFrameHeader(p.unread());
      if (parse.Complete) {
        header = parse.Header;
        p.Start += parse.Size;
        break;
      }
      error_code ec = co_await p.fill();
      if (ec) {
        co_return p.fail(ReadStatus::ConnectionFailed, ec.message());
      }
    }

    std::vector<std::string> faults = frameFaults(header, p.Peer, inMessage);
    std::string controlPayload;
    if (faults.empty() && isControlOpcode(header.Opcode)) {
      error_code ec = co_await p.readSmallPayload(static_cast<std::size_t>(header.PayloadLength),
                                                  controlPayload);
      if (ec) {
        co_return p.fail(ReadStatus::ConnectionFailed, ec.message());
      }
      if (header.Masked) {
        applyMask(controlPayload.data(), controlPayload.size(), header.Key);
      }
      if (header.Opcode == static_cast<std::uint8_t>(Opcode::Close)) {
        faults = closePayloadFaults(controlPayload);
      }
    }
    if (!faults.empty()) {
      std::string reason = joinFaults(faults);
      co_await controlReply(self, &p, Opcode::Close, makeClosePayload(1002, reason));
      co_return p.fail(ReadStatus::ProtocolViolation, "websocket: protocol violation: " + reason);
    }

    switch (static_cast<Opcode>(header.Opcode)) {
      case Opcode::Ping:
        co_await controlReply(self, &p, Opcode::Pong, std::move(controlPayload));
        continue;
      case Opcode::Pong:
        continue;
      case Opcode::Close: {
        ClosePayload close = parseClosePayload(controlPayload);
        std::string text = closeText(close);
        co_await controlReply(self, &p, Opcode::Close, makeClosePayload(close.Code, {}));
        p.fail(ReadStatus::CloseReceived, std::move(text), close.Code);
        p.Failure->CloseReason = std::string(close.Reason);
        co_return *p.Failure;
      }
      default:
        break;
    }

    if (!inMessage) {
      result.Type = header.Opcode == static_cast<std::uint8_t>(Opcode::Binary) ? MessageType::Binary
                                                                               : MessageType::Text;
      inMessage = true;
    }
    // Nothing of a frame that would take the message past the limit is read.
    if (header.PayloadLength > p.MessageLimit - result.Data.size()) {
      std::string limit = std::to_string(p.MessageLimit);
      bool sent = co_await controlReply(self, &p, Opcode::Close,
                                        makeClosePayload(closeMessageTooBig, "message too big"));
      if (sent) {
        p.Lingering = true;
        p.Stream->shutdownSend();
        asio::co_spawn(Executor, lingerThenClose(self, &p), asio::detached);
      }
      co_return p.fail(ReadStatus::MessageTooBig,
                       "websocket: message larger than " + limit + " bytes");
    }
    std::size_t frameStart = result.Data.size();
    error_code ec = co_await p.readPayload(header.PayloadLength, result.Data);
    if (ec) {
      co_return p.fail(ReadStatus::ConnectionFailed, ec.message());
    }
    if (header.Masked) {
      applyMask(result.Data.data() + frameStart, result.Data.size() - frameStart, header.Key);
    }
    if (header.Fin) {
      co_return result;
    }
  }
}

asio::awaitable<error_code> Connection::writeMessage(MessageType type, std::string_view data) {
  std::shared_ptr<Connection> self = shared_from_this();
  Opcode opcode = type == MessageType::Binary ? Opcode::Binary : Opcode::Text;
  if ((co_await asio::this_coro::executor) == Executor) {
    // Already on the connection's strand (a tunnel's pumps are): write here, without a task of
    // its own and the two hand-overs through the event loop that it costs per message.
    co_return co_await writeOnStrand(self, P.get(), opcode, data);
  }
  co_return co_await asio::co_spawn(Executor, writeOnStrand(self, P.get(), opcode, data),
                                    asio::use_awaitable);
}

asio::awaitable<error_code> Connection::writeClose(std::optional<std::uint16_t> code,
                                                   std::string_view reason) {
  std::shared_ptr<Connection> self = shared_from_this();
  std::string payload = makeClosePayload(code, reason);
  co_return co_await asio::co_spawn(Executor, writeOnStrand(self, P.get(), Opcode::Close, payload),
                                    asio::use_awaitable);
}

void Connection::close() {
  std::shared_ptr<Connection> self = shared_from_this();
  asio::dispatch(Executor, [self] { self->P->closeNow(); });
}

std::unique_ptr<ByteStream> makeTcpByteStream(tcp::socket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

std::unique_ptr<ByteStream> makeTlsByteStream(
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream,
    std::shared_ptr<asio::ssl::context> context) {
  return std::make_unique<TlsByteStream>(std::move(stream), std::move(context));
}

std::shared_ptr<Connection> makeServerConnection(tcp::socket socket, std::string buffered) {
  return std::make_shared<Connection>(Role::Server, makeTcpByteStream(std::move(socket)),
                                      std::move(buffered), pageBufferSize);
}

}  // namespace engine::ws
