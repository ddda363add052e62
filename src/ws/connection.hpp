#pragma once
// One WebSocket connection (RFC 6455) over a plain TCP or a TLS stream, on either side:
//  - reads one whole message at a time (all fragments) with its type; text is bytes, its UTF-8 is
//    not checked;
//  - bounds a message at a limit (by default maxMessageBytes): a frame that would take the
//    message past it is not read; a close 1009 is sent, the read fails, and the connection goes
//    on reading and dropping what the peer still sends, for one second at most, before it closes,
//    so that the peer reads the close frame instead of a reset;
//  - writes one message of a given type: as one unmasked frame on the server side (towards a
//    page), as masked frames of at most 4096 payload bytes with a fresh random mask each on the
//    client side (towards a target);
//  - answers pings itself with a pong of the same payload (never handed to the reader) and a
//    received close with a close of the same code and an empty reason, after which the read
//    fails with that close; ignores pongs;
//  - on a protocol violation sends a close 1002 whose reason lists the faults, and the read fails;
//  - one write lock per connection serialises data writers and these control replies; a control
//    reply waits for the lock and its write no longer than one second.
// Nothing here sets read or write time-outs of its own: an idle connection stays open, and while
// idle it holds no read buffer.
//
// Threading: the connection lives on the executor of its socket, which must be a strand (the
// HTTP server's connection strand; a dialled target's socket is made on the page's strand).
// readMessage must be awaited from a task on that executor, one read at a time. writeMessage,
// writeClose and close may be called from any executor or thread: they run on the connection's
// executor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace engine::ws {

/// Type of a data message.
enum class MessageType { Text, Binary };

/// Which end of the connection the engine is.
enum class Role {
  Server,  ///< accepted from a page: reads masked frames, writes each message as one frame
  Client,  ///< dialled to a target: reads unmasked frames, writes masked frames of <= 4096 bytes
};

/// Read buffer size towards a page (the upper bound of one socket read).
inline constexpr std::size_t pageBufferSize = 32768;
/// Read buffer size towards a target, and the largest payload of a frame written to it.
inline constexpr std::size_t targetBufferSize = 4096;

/// Default bound on one whole message (all its fragments): the answer cap of /proxy.
extern const std::size_t maxMessageBytes;

/// How a read ended.
enum class ReadStatus {
  Message,            ///< a whole data message is in Type and Data
  CloseReceived,      ///< the peer sent a close frame (answered already)
  ProtocolViolation,  ///< the peer broke the protocol (close 1002 sent already)
  MessageTooBig,      ///< the message grew past the limit (close 1009 sent already)
  ConnectionFailed,   ///< the network connection failed or was closed
};

/// Outcome of Connection::readMessage.
struct ReadResult {
  ReadStatus Status = ReadStatus::ConnectionFailed;
  MessageType Type = MessageType::Text;
  std::string Data;
  std::optional<std::uint16_t> CloseCode;  ///< CloseReceived: the peer's code, absent when none
  std::string CloseReason;                 ///< CloseReceived: the peer's reason
  std::string Error;  ///< text of the failure for log lines; empty for a message

  bool isMessage() const { return Status == ReadStatus::Message; }
  /// True for a close frame with code 1000 or 1001.
  bool isNormalClose() const {
    return Status == ReadStatus::CloseReceived && CloseCode &&
           (*CloseCode == 1000 || *CloseCode == 1001);
  }
};

/// The byte stream under a connection. Implementations: plain TCP and TLS (below).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  /// Completes when a read would not block. May complete at once (TLS).
  virtual boost::asio::awaitable<boost::system::error_code> waitReadable() = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buffer) = 0;
  /// Writes both buffers whole (the second may be empty).
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(
      std::array<boost::asio::const_buffer, 2> buffers) = 0;
  /// Closes the network connection at once, without any goodbye; pending operations fail.
  virtual void close() = 0;
  /// Ends the sending direction (the peer reads an end); reads go on.
  virtual void shutdownSend() = 0;
};

/// A plain TCP stream.
std::unique_ptr<ByteStream> makeTcpByteStream(boost::asio::ip::tcp::socket socket);

/// A TLS stream whose handshake is done. `context` is kept alive as long as the stream.
std::unique_ptr<ByteStream> makeTlsByteStream(
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream,
    std::shared_ptr<boost::asio::ssl::context> context);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  /// `buffered`: bytes already read from the stream that belong to the WebSocket (read first).
  /// `bufferSize`: the largest single socket read (pageBufferSize or targetBufferSize).
  Connection(Role role, std::unique_ptr<ByteStream> stream, std::string buffered,
             std::size_t bufferSize);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Role role() const { return Side; }
  boost::asio::any_io_executor executor() const { return Executor; }

  /// Sets the bound on one whole message read (maxMessageBytes until set). Call before reading.
  void setMessageLimit(std::size_t bytes);

  /// Reads the next whole data message, answering pings and a close on the way. After a failure
  /// every later read returns the same failure at once. One read at a time, on executor().
  boost::asio::awaitable<ReadResult> readMessage();

  /// Writes one message of the given type. `data` must stay valid until this completes. Fails
  /// once a close frame has been sent or the connection is closed. Waits for the write lock
  /// without a time limit. Thread safety: any executor.
  boost::asio::awaitable<boost::system::error_code> writeMessage(MessageType type,
                                                                 std::string_view data);

  /// Writes a close frame with `code` and `reason` (cut to fit 125 payload bytes; without a code
  /// the payload is empty); later data writes fail. Does not close the network connection.
  /// Thread safety: any executor.
  boost::asio::awaitable<boost::system::error_code> writeClose(std::optional<std::uint16_t> code,
                                                               std::string_view reason);

  /// Closes the network connection without a close frame. Pending reads and writes fail. A second
  /// call has no effect. After a message past the limit the connection closes itself once the
  /// peer has gone or a second has passed; a call meanwhile changes nothing. Thread safety: any
  /// thread (runs inline when already on executor()).
  void close();

  struct Impl;

 private:
  boost::asio::awaitable<ReadResult> readFrames();

  Role Side;
  boost::asio::any_io_executor Executor;
  std::unique_ptr<Impl> P;
};

/// A server-side connection (towards a page) on a taken-over socket.
std::shared_ptr<Connection> makeServerConnection(boost::asio::ip::tcp::socket socket,
                                                 std::string buffered = {});

}  // namespace engine::ws
