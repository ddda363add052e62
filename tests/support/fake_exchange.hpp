#pragma once
// In-memory stand-ins for the request and answer a route handler sees, for handler tests that
// need no server. Link the test with engine_http (http/exchange.hpp).
#include "asio/token.hpp"
#include "http/exchange.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace engine::testsupport {

/// A request whose method, path and body the test sets. `takeOver` hands over `Socket` (with
/// `Buffered`) when the test put one there, and counts the calls.
class FakeRequest final : public Request {
 public:
  FakeRequest() = default;
  FakeRequest(std::string method, std::string path, std::string body = {}) : Body(std::move(body)) {
    Method = std::move(method);
    Target = Path = std::move(path);
  }

  boost::asio::awaitable<BodyRead> readBody(std::int64_t limit) override {
    BodyRead read;
    const auto max = static_cast<std::size_t>(limit < 0 ? 0 : limit);
    read.TooLarge = Body.size() > max;
    read.Data = Body.substr(0, max);
    co_return read;
  }

  StopSignal& done() override { return Done; }

  boost::asio::awaitable<std::optional<TakenConnection>> takeOver() override {
    ++TakeOvers;
    if (!Socket) {
      co_return std::nullopt;
    }
    co_return TakenConnection{std::move(*Socket), Buffered};
  }

  std::string Body;
  StopSignal Done;
  std::optional<boost::asio::ip::tcp::socket> Socket;
  std::string Buffered;
  int TakeOvers = 0;
};

/// Buffers the answer. A write without a status set makes it 200, as the server's writer does.
/// `HoldWrites` makes each write take a little time, to observe what happens meanwhile;
/// `OnWrite` runs at each write, before its bytes are kept.
class FakeWriter final : public ResponseWriter {
 public:
  HeaderList& header() override { return Headers; }

  void writeHeader(int status) override {
    if (Status == 0) {
      Status = status;
    }
  }

  boost::asio::awaitable<bool> write(std::string_view data) override {
    if (HoldWrites) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(20));
      co_await pause.async_wait(token);
    }
    if (OnWrite) {
      OnWrite();
    }
    writeHeader(200);
    Body.append(data);
    co_return true;
  }

  boost::asio::awaitable<bool> flush() override { co_return true; }

  void abort() override { Aborted = true; }

  int Status = 0;
  HeaderList Headers;
  std::string Body;
  bool HoldWrites = false;
  bool Aborted = false;
  std::function<void()> OnWrite;
};

}  // namespace engine::testsupport
