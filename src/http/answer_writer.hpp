#pragma once
// The response writer of a server connection: buffers the answer until the first flush or the
// handler's return, then sends head and body within the exchange's write deadline, in chunked
// transfer coding after a flush on HTTP/1.1. Internal to the server. Thread safety: the
// connection's strand only.
#include "http/connection_stream.hpp"
#include "http/exchange.hpp"
#include "http/exchange_state.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace engine {

class AnswerWriter final : public ResponseWriter {
 public:
  /// The writer of the answer to a request of HTTP version `version` (10, 11); `isHead` for a
  /// HEAD request. `shuttingDown` is read when the head is built: a server shutting down closes
  /// the connection after the answer. The references must outlive the writer.
  AnswerWriter(ConnectionStream& io, ExchangeState& exchange, unsigned version, bool isHead,
               const std::atomic<bool>& shuttingDown);

  HeaderList& header() override { return Out; }
  void writeHeader(int status) override;
  boost::asio::awaitable<bool> write(std::string_view data) override;
  boost::asio::awaitable<bool> writeOwned(std::string data) override;
  boost::asio::awaitable<bool> flush() override;
  void renewWriteDeadline(std::chrono::steady_clock::duration timeout) override;
  void abort() override;

  /// Completes the answer after the handler returned: the whole buffered answer, or the last
  /// chunk of a chunked one. Nothing after a failed write.
  boost::asio::awaitable<void> finish();

 private:
  /// Sends the head and what is buffered; `streaming` when the body goes on after it (a flush).
  boost::asio::awaitable<bool> sendHead(bool streaming);
  /// Sends body bytes after the head: as they are, or as one chunk.
  boost::asio::awaitable<bool> sendBodyPiece(std::string_view data);
  /// Writes `buffers` (empty ones are skipped) within the write deadline. A failure closes the
  /// connection and fires the request's done().
  boost::asio::awaitable<bool> writeBuffers(std::array<boost::asio::const_buffer, 3> buffers);
  bool isUsable() const { return !Io.TakenOver && !WriteFailed; }

  ConnectionStream& Io;
  ExchangeState& Exchange;
  const std::atomic<bool>& ShuttingDown;
  unsigned Version;
  bool IsHead;

  HeaderList Out;
  int Status = 0;
  bool HasBody = true;  // known once the head is built
  bool Chunked = false;
  bool WriteFailed = false;
  std::string BodyBuffer;
};

}  // namespace engine
