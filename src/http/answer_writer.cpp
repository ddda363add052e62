#include "http/answer_writer.hpp"

#include "asio/buffers.hpp"
#include "asio/token.hpp"
#include "http/response_head.hpp"

#include <cstdio>
#include <ctime>
#include <tuple>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

AnswerWriter::AnswerWriter(ConnectionStream& io, ExchangeState& exchange, unsigned version,
                           bool isHead, const std::atomic<bool>& shuttingDown)
    : Io(io), Exchange(exchange), ShuttingDown(shuttingDown), Version(version), IsHead(isHead) {}

void AnswerWriter::writeHeader(int status) {
  if (Status == 0 && !Exchange.HeadSent) {
    Status = status;
  }
}

asio::awaitable<bool> AnswerWriter::write(std::string_view data) {
  if (!isUsable()) {
    co_return false;
  }
  if (!Exchange.HeadSent) {
    BodyBuffer.append(data);
    co_return true;
  }
  co_return co_await sendBodyPiece(data);
}

asio::awaitable<bool> AnswerWriter::writeOwned(std::string data) {
  if (!isUsable()) {
    co_return false;
  }
  if (!Exchange.HeadSent) {
    if (BodyBuffer.empty()) {
      BodyBuffer = std::move(data);  // the whole answer body so far: keep it, no copy
    } else {
      BodyBuffer.append(data);
    }
    co_return true;
  }
  co_return co_await sendBodyPiece(data);
}

asio::awaitable<bool> AnswerWriter::flush() {
  if (!isUsable()) {
    co_return false;
  }
  if (Exchange.HeadSent) {
    co_return true;
  }
  co_return co_await sendHead(/*streaming=*/true);
}

void AnswerWriter::renewWriteDeadline(std::chrono::steady_clock::duration timeout) {
  Exchange.WriteDeadline = ExchangeState::Clock::now() + timeout;
}

void AnswerWriter::abort() {
  if (!isUsable()) {
    return;
  }
  // finish() then writes nothing, and the session closes the connection after the handler.
  WriteFailed = true;
  Exchange.fail();
  Io.close();
}

asio::awaitable<void> AnswerWriter::finish() {
  if (WriteFailed) {
    co_return;
  }
  if (!Exchange.HeadSent) {
    co_await sendHead(/*streaming=*/false);
    co_return;
  }
  if (Chunked) {
    static constexpr std::string_view lastChunk = "0\r\n\r\n";
    co_await writeBuffers({asio::buffer(lastChunk), asio::const_buffer(), asio::const_buffer()});
  }
}

asio::awaitable<bool> AnswerWriter::sendHead(bool streaming) {
  ResponseHeadInput input;
  input.Status = Status;
  input.Version = Version;
  input.IsHead = IsHead;
  if (!streaming) {
    input.BodyLength = BodyBuffer.size();
  }
  input.Close = Exchange.CloseAfter || ShuttingDown.load();
  input.Date = httpDate(std::time(nullptr));
  ResponseHead head = buildResponseHead(Out, input);
  Status = head.Status;
  HasBody = head.HasBody;
  Chunked = head.Chunked;
  Exchange.CloseAfter = head.Close;
  Exchange.HeadSent = true;

  std::string body = std::move(BodyBuffer);
  BodyBuffer.clear();
  if (!HasBody || body.empty()) {
    co_return co_await writeBuffers(
        {asio::buffer(head.Text), asio::const_buffer(), asio::const_buffer()});
  }
  if (!Chunked) {
    co_return co_await writeBuffers(
        {asio::buffer(head.Text), asio::buffer(body), asio::const_buffer()});
  }
  if (!co_await writeBuffers(
          {asio::buffer(head.Text), asio::const_buffer(), asio::const_buffer()})) {
    co_return false;
  }
  co_return co_await sendBodyPiece(body);
}

asio::awaitable<bool> AnswerWriter::sendBodyPiece(std::string_view data) {
  if (!HasBody || data.empty()) {
    co_return true;
  }
  if (!Chunked) {
    co_return co_await writeBuffers(
        {asio::buffer(data), asio::const_buffer(), asio::const_buffer()});
  }
  std::array<char, 24> sizeLine{};
  int len = std::snprintf(sizeLine.data(), sizeLine.size(), "%zx\r\n", data.size());
  static constexpr std::string_view crlf = "\r\n";
  co_return co_await writeBuffers({asio::buffer(sizeLine.data(), static_cast<std::size_t>(len)),
                                   asio::buffer(data), asio::buffer(crlf)});
}

asio::awaitable<bool> AnswerWriter::writeBuffers(std::array<asio::const_buffer, 3> buffers) {
  error_code ec;
  if (ExchangeState::Clock::now() >= Exchange.WriteDeadline) {
    // The stream's timer would not stop a write that the socket takes at once: the first
    // write after the deadline fails here, whatever room the socket has.
    ec = beast::error::timeout;
    Io.close();
  } else {
    // The socket usually takes an answer at once: written here, it needs neither the stream's
    // timer nor a hand-over of the completion through the event loop. What the socket does
    // not take goes out asynchronously under the deadline.
    std::size_t n = writeNow(Io.Stream.socket(), buffers, ec);
    if (!ec && n < asio::buffer_size(buffers)) {
      Io.Stream.expires_at(Exchange.WriteDeadline);
      std::tie(ec, n) = co_await asio::async_write(Io.Stream, dropFront(buffers, n), token);
    }
  }
  if (ec) {
    WriteFailed = true;
    Exchange.fail();
    co_return false;
  }
  co_return true;
}

}  // namespace engine
