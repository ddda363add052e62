/*
 * Reads one request's body through the connection's parser, either into a string up to a limit or
 * into scratch space that is thrown away. Both loops lend the parser a buffer and call readMore(),
 * which applies the exchange's read deadline. Failures and oversize bodies are noted in the shared
 * ExchangeState, so that the connection closes after the answer. The hooks report a body that has
 * arrived whole and a connection about to be handed over.
 */
#include "http/inbound_request.hpp"

#include "asio/token.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t bodyReadChunk = 64 * 1024;
constexpr std::size_t maxDiscardBytes = 256 * 1024;

/// Room to make for the next piece of a request body. resize() zero-fills what it adds, so the
/// room is what is left of an announced length, and for a chunked body it grows with what has
/// arrived (4 KiB first): a small body costs a small buffer, a large one is read 64 KiB at a time.
std::size_t bodyChunkSize(boost::optional<std::uint64_t> remaining, std::size_t received) {
  if (remaining) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 1, bodyReadChunk));
  }
  // With 0 or 4096 bytes received the room is 4096, with 8192 it is 8192, and from 65536 on it
  // stays there.
  return std::clamp<std::size_t>(received, 4096, bodyReadChunk);
}

}  // namespace

InboundRequest::InboundRequest(ConnectionStream& io, ExchangeState& exchange, RequestParser& parser,
                               Hooks hooks)
    : Io(io), Exchange(exchange), Parser(parser), Notify(std::move(hooks)) {
  auto& message = Parser.get();
  Method = std::string(message.method_string());
  Target = std::string(message.target());
  Version = message.version() >= 11 ? 11 : 10;
  // Moved, not copied: the parser's Fields must not be read after this.
  Headers = std::move(Parser.Fields);
}

asio::awaitable<BodyRead> InboundRequest::readBody(std::int64_t limit) {
  BodyRead result;
  if (BodyConsumed || Io.TakenOver) {
    co_return result;
  }
  // Set before the first suspension, so that a second call returns empty even while this one is
  // still reading or after it failed.
  BodyConsumed = true;
  auto max = static_cast<std::size_t>(limit < 0 ? 0 : limit);
  if (auto ec = co_await sendContinueIfExpected()) {
    result.Error = ec;
    Exchange.fail();
    co_return result;
  }
  if (auto length = Parser.content_length()) {
    // The announced length is only the page's claim, so the limit caps what is reserved for it.
    result.Data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, max + 1)));
  }
  while (!Parser.is_done()) {
    std::size_t before = result.Data.size();
    std::size_t chunk = bodyChunkSize(Parser.content_length_remaining(), before);
    result.Data.resize(before + chunk);
    // Set anew in each round, because resize() may have moved the string's storage.
    Parser.get().body().data = result.Data.data() + before;
    Parser.get().body().size = chunk;
    auto [ec, n] = co_await readMore();
    (void)n;
    // The parser lowers body().size to the room left over, so the difference is what arrived.
    std::size_t got = chunk - Parser.get().body().size;
    result.Data.resize(before + got);
    // The lent buffer is full, which is no failure; the next round lends another.
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    if (ec) {
      result.Error = ec;
      Exchange.fail();
      co_return result;
    }
    // Checked after each piece, so Data can exceed the limit by up to one piece before it is cut.
    // A body of exactly the limit passes.
    if (result.Data.size() > max) {
      result.Data.resize(max);
      result.TooLarge = true;
      Exchange.CloseAfter = true;
      co_return result;
    }
  }
  Notify.BodyRead();
  co_return result;
}

asio::awaitable<std::optional<TakenConnection>> InboundRequest::takeOver() {
  if (Exchange.HeadSent || !Io.isOpen()) {
    co_return std::nullopt;
  }
  // The hook runs while the stream still owns the socket, before release() moves it out.
  Notify.TakingOver();
  co_return Io.release();
}

void InboundRequest::noteBodyless() {
  if (Parser.is_done()) {
    BodyConsumed = true;
    Notify.BodyRead();
  }
}

asio::awaitable<void> InboundRequest::discardBody() {
  // A connection that closes anyway carries no next request, so the rest of the body need not be
  // cleared away.
  if (Parser.is_done() || Exchange.CloseAfter) {
    co_return;
  }
  std::array<char, 16 * 1024> scratch{};
  std::size_t discarded = 0;
  while (!Parser.is_done()) {
    Parser.get().body().data = scratch.data();
    Parser.get().body().size = scratch.size();
    auto [ec, n] = co_await readMore();
    (void)n;
    discarded += scratch.size() - Parser.get().body().size;
    // Past 256 KiB, closing the connection is preferred to reading on.
    if ((ec && ec != bhttp::error::need_buffer) || discarded > maxDiscardBytes) {
      Exchange.CloseAfter = true;
      co_return;
    }
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> InboundRequest::readMore() {
  // A deadline already passed gives the time-out error without starting a read.
  if (ExchangeState::Clock::now() >= Exchange.ReadDeadline) {
    co_return std::tuple<error_code, std::size_t>{beast::error::timeout, 0};
  }
  Io.Stream.expires_at(Exchange.ReadDeadline);
  co_return co_await bhttp::async_read(Io.Stream, Io.Buffer, Parser, token);
}

asio::awaitable<error_code> InboundRequest::sendContinueIfExpected() {
  // A body that is already complete needs no go-ahead.
  if (Parser.is_done() || Version < 11 || !headerHasToken(Headers, "Expect", "100-continue")) {
    co_return error_code{};
  }
  static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
  // This write runs under the write deadline; readMore() puts the read deadline back on the same
  // timer.
  Io.Stream.expires_at(Exchange.WriteDeadline);
  auto [ec, n] = co_await asio::async_write(Io.Stream, asio::buffer(continueLine), token);
  (void)n;
  co_return ec;
}

}  // namespace engine
