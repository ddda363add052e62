// The server's connection over real loopback sockets, against a raw client written by hand: each
// case sends request bytes and compares every byte of what comes back until the server closes
// (the Date lines left out). The handler below stands for the routes.
#include "asio/token.hpp"
#include "engine/stop_signal.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Takes the connection away from the server and writes straight to its socket, so the reply has no
// status line or headers. Buffered holds the bytes the server had read past the head: for "xyz"
// sent after it the client gets "taken:xyz". Without a connection to take, an ordinary 500 is
// answered.
asio::awaitable<void> takeOverAndEcho(Request& r, ResponseWriter& w) {
  std::optional<TakenConnection> taken = co_await r.takeOver();
  if (!taken) {
    w.writeHeader(500);
    co_return;
  }
  const std::string reply = "taken:" + taken->Buffered;
  // The buffer only points at `reply`, which therefore has to be a local of this coroutine that
  // lives until the write is done.
  co_await asio::async_write(taken->Socket, asio::buffer(reply), token);
}

// Each path shows one way a handler can use the writer and the request. A handler that just writes
// leaves the head to the server, which adds the Content-Length when the answer is complete.
asio::awaitable<void> route(ResponseWriter& w, Request& r) {
  if (r.Path == "/hello") {
    setHeader(w.header(), "Content-Type", "text/plain");
    co_await w.write("hello");
  } else if (r.Path == "/stream") {
    // Flushing sends the head before the length is known, so the body follows in chunks on
    // HTTP/1.1, and up to the close on HTTP/1.0.
    co_await w.flush();
    co_await w.write("ab");
    co_await w.write("cd");
  } else if (r.Path == "/abort") {
    co_await w.flush();
    co_await w.write("ab");
    w.abort();
    co_await w.write("cd");  // fails: nothing more goes out
  } else if (r.Path == "/echo") {
    // The limit is 16 bytes: the cases with 3 and 5 bytes are echoed, the one with 20 is answered
    // with 413.
    BodyRead body = co_await r.readBody(16);
    if (body.TooLarge) {
      w.writeHeader(413);
      co_return;
    }
    co_await w.write(body.Data);
  } else if (r.Path == "/refuse") {
    // Giving up the body lets the 403 go out without waiting for the 500 bytes that one case
    // announces and never sends.
    r.refuseBody();
    w.writeHeader(403);
  } else if (r.Path == "/wait-gone") {
    // Suspends until the client ends its side; the writing direction is still open then, so "gone"
    // arrives.
    co_await r.done().wait();
    co_await w.write("gone");
  } else if (r.Path == "/take") {
    co_await takeOverAndEcho(r, w);
  } else if (r.Path == "/throw") {
    throw std::runtime_error("boom");
  } else if (r.Path == "/throw-after-flush") {
    co_await w.flush();
    // The head has already left, so the client sees it without any chunk, not even the last one.
    throw std::runtime_error("late boom");
  } else {
    w.writeHeader(404);
  }
}

// Runs one server on a thread of its own, while the test thread plays the client with blocking
// calls. SetUp starts accepting before that thread runs, and TearDown drains the server before it
// stops the loop, so each test begins and ends without connections.
class ServerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLimits limits;
    // Small enough for the 600-byte header of one case to exceed it.
    limits.MaxHeadBytes = 512;
    Server.emplace(Context, route, limits);
    // Port 0 lets the system choose a free port, which is read back below for the clients.
    Listener = bindLoopback(Context, {"0"});
    ASSERT_TRUE(Listener);
    Port = Listener->local_endpoint().port();
    // Spawned before the thread starts, so run() finds work and does not return at once.
    asio::co_spawn(Listener->get_executor(), Server->serve(*Listener), asio::detached);
    Runner = std::thread([this] { Context.run(); });
  }

  void TearDown() override {
    // The shutdown runs on the loop's thread, as the server does, and the future brings its end
    // back to this one. It gets 2 s for open connections; the 5 s below leave room beyond that.
    auto drained =
        asio::co_spawn(Context, Server->shutdown(*Listener, std::chrono::steady_clock::now() + 2s),
                       asio::use_future);
    EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
    // Whatever is still pending would keep run() going and the join waiting.
    Context.stop();
    Runner.join();
  }

  /// Sends `request` on a new connection (ending its side after it when `halfClose`) and returns
  /// all that comes back until the server closes, without the Date lines.
  std::string exchange(const std::string& request, bool halfClose = false) {
    // This context is never run: the client uses blocking calls only, so it does not depend on the
    // server's loop.
    asio::io_context clientContext;
    tcp::socket client(clientContext);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port));
    timeval timeout{5, 0};
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    asio::write(client, asio::buffer(request));
    if (halfClose) {
      // Only the sending direction ends; the answer can still be read.
      client.shutdown(tcp::socket::shutdown_send);
    }
    std::string answer;
    std::array<char, 4096> piece{};
    boost::system::error_code ec;
    while (!ec) {
      std::size_t n = client.read_some(asio::buffer(piece), ec);
      answer.append(piece.data(), n);
    }
    // A reset is accepted as well as an orderly end, because TCP may send one when a socket is
    // closed with received bytes still unread, as with a refused request.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // The pattern takes the value up to the carriage return and the line end with it, and every
    // match is removed, so pipelined answers lose each of their Date lines.
    static const std::regex dateLine("Date: [^\r]*\r\n");
    return std::regex_replace(answer, dateLine, "");
  }

  /// Waits until the server has forgotten every connection.
  bool allForgotten() {
    // The client may see the close before the server has dropped the connection from its count, so
    // the count is polled every 5 ms for up to 2 s.
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (Server->connectionCount() == 0) {
        return true;
      }
    }
    return false;
  }

  // Members are destroyed in reverse order, so the listener and the server go before the context
  // they were made with.
  asio::io_context Context;
  std::optional<HttpServer> Server;
  std::optional<tcp::acceptor> Listener;
  unsigned short Port = 0;
  std::thread Runner;
};

TEST_F(ServerConnection, AnswersByteForByteThenCloses) {
  struct Case {
    const char* Name;
    std::string Request;
    std::string Answer;
    bool HalfClose = false;
  };
  // Ends with the blank line, so it finishes a head, in requests and in expected answers alike; a
  // body can follow directly.
  const std::string close = "Connection: close\r\n\r\n";
  // Stops before the blank line. An answer that keeps the connection adds "\r\n" to it, the last
  // one adds `close`.
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n";
  const std::string big(600, 'x');
  // The expected text also fixes the framing. Each write after a flush is a chunk of its own, so
  // "ab" and "cd" come as "2\r\nab\r\n2\r\ncd\r\n" and then the closing "0\r\n\r\n"; a missing
  // last chunk tells the client that an answer was cut. In the other direction, chunks of 3 and 2
  // bytes reach the handler as one body of 5.
  const auto cases = std::to_array<Case>({
      {"one request", "GET /hello HTTP/1.1\r\nHost: x\r\n" + close, hello + close + "hello"},
      {"pipelined requests, answered in order on one connection",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n" + close,
       hello + "\r\nhello" + hello + close + "hello"},
      {"a body the handler did not read is skipped",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345"
       "GET /hello HTTP/1.1\r\nHost: x\r\n" +
           close,
       hello + "\r\nhello" + hello + close + "hello"},
      {"HTTP/1.0 closes after the answer", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.2 is served as HTTP/1.1", "GET /hello HTTP/1.2\r\nHost: x\r\n" + close,
       hello + close + "hello"},
      {"HEAD: the length without the body", "HEAD /hello HTTP/1.1\r\nHost: x\r\n" + close,
       hello + close},
      {"a flush: chunked after the head", "GET /stream HTTP/1.1\r\nHost: x\r\n" + close,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close +
           "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      {"a flush on HTTP/1.0: the body ends with the connection", "GET /stream HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n\r\nabcd"},
      {"an aborted answer: cut after what was written, without the last chunk",
       "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
      {"a body read whole",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n" + close + "abc",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + close + "abc"},
      {"a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + close +
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + close + "abcde"},
      {"100 Continue before the body is read",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n" + close +
           "abc",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + close + "abc"},
      {"a body over the limit closes a kept-alive connection",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n" + close},
      {"a refusal does not wait for an announced body that never comes: it closes instead",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n" + close},
      {"a refusal of a chunked body that has only begun closes as well",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n" + close},
      {"a refused request without a body keeps the connection",
       "GET /refuse HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n" + close,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n" + hello + close + "hello"},
      {"the page ending its side fires done()", "GET /wait-gone HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + close + "gone", true},
      {"taken over with the bytes read past the head", "GET /take HTTP/1.1\r\nHost: x\r\n\r\nxyz",
       "taken:xyz"},
      {"a head over the limit", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n" +
           close + "431 Request Header Fields Too Large"},
      {"a malformed head", "NOT HTTP\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n" + close +
           "400 Bad Request"},
      {"a malformed target", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n" + close +
           "400 Bad Request: malformed request target"},
      {"a transfer coding the server cannot undo",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n" + close +
           "501 Not Implemented: unsupported transfer coding"},
      {"a handler that throws: no answer", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"a handler that throws after a flush: the head only",
       "GET /throw-after-flush HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a throwing handler ends the connection, not the answers before it",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /throw HTTP/1.1\r\nHost: x\r\n\r\n",
       hello + "\r\nhello"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.Request, c.HalfClose), c.Answer) << c.Name;
    // All cases share one server, so a connection left over from one would otherwise reach into
    // the next.
    EXPECT_TRUE(allForgotten()) << c.Name;
  }
}

TEST_F(ServerConnection, AHandlerExceptionIsLoggedOnce) {
  std::FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  // Log lines go to the temporary file through its descriptor from here on.
  setLogOutput(fileno(logFile));
  const std::string answer = exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server logs before it forgets the connection; waiting for that (under the server's lock)
  // orders the log write before the file is read and closed here.
  EXPECT_TRUE(allForgotten());
  // Logging returns to standard output before the file is closed, so no later line is written to a
  // closed descriptor.
  setLogOutput(1);
  EXPECT_EQ(answer, "");
  std::string lines(4096, '\0');
  // The log was written through the descriptor, which shares its position with this stream, so
  // reading has to start over from the beginning.
  std::rewind(logFile);
  // Cuts the 4096-byte buffer down to what was read, so no zero bytes are left for the search and
  // the count.
  lines.resize(std::fread(lines.data(), 1, lines.size(), logFile));
  std::fclose(logFile);
  // The closing brace in the searched text requires the message to be the last member of its line.
  EXPECT_NE(lines.find(R"("msg":"http: panic serving request: boom"})"), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

/// A blocking client connection with a read time-out, for the tests below.
tcp::socket connectTo(asio::io_context& context, unsigned short port) {
  tcp::socket client(context);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval timeout{5, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return client;
}

/// What `client` receives until `text` has come (or the time-out).
std::string readUntil(tcp::socket& client, const std::string& text) {
  std::string answer;
  std::array<char, 4096> piece{};
  boost::system::error_code ec;
  // The text may arrive split over several reads, so the whole answer so far is searched each
  // time.
  while (!ec && answer.find(text) == std::string::npos) {
    answer.append(piece.data(), client.read_some(asio::buffer(piece), ec));
  }
  return answer;
}

/// Everything `client` receives until the server closes the connection (or the time-out).
std::string readToEnd(tcp::socket& client) {
  std::string answer;
  std::array<char, 4096> piece{};
  boost::system::error_code ec;
  while (!ec) {
    answer.append(piece.data(), client.read_some(asio::buffer(piece), ec));
  }
  return answer;
}

// A server on two event loops: accepted connections go to the loops in turn, each served by its
// loop's handler on that loop's thread; a graceful shutdown closes idle connections on every loop
// and waits for a busy one on any loop to finish its answer.
TEST(ServerOnSeveralLoops, SpreadsConnectionsInTurnAndDrainsEveryLoop) {
  constexpr std::size_t loopCount = 2;
  std::array<asio::io_context, loopCount> loops;
  // A loop without work would return from run() at once; these guards keep loop 1 alive until the
  // first connection is handed to it.
  std::array<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>, loopCount>
      work;
  StopSignal release;
  std::atomic<int> waiting{0};
  std::atomic<int> offLoop{0};
  std::vector<ServerLoop> serverLoops;
  for (std::size_t i = 0; i < loopCount; ++i) {
    work[i].emplace(loops[i].get_executor());
    // The index is copied because it changes with each round; the rest is referenced and outlives
    // the threads, which are joined at the end.
    auto handler = [i, &loop = loops[i], &release, &waiting, &offLoop](
                       ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      // Counts requests served on a thread that is not running this handler's own loop; the total
      // has to stay 0.
      if (!loop.get_executor().running_in_this_thread()) {
        ++offLoop;
      }
      if (r.Path == "/wait") {
        // Counted before suspending, so the test can tell that the request has reached the
        // handler.
        ++waiting;
        co_await release.wait();
      }
      co_await w.write("loop " + std::to_string(i));
    };
    serverLoops.push_back({&loops[i], handler});
  }
  HttpServer server(std::move(serverLoops));
  // Accepting happens on loop 0 alone, so every connection for loop 1 has to be handed over.
  auto listener = bindLoopback(loops[0], {"0"});
  ASSERT_TRUE(listener);
  const unsigned short port = listener->local_endpoint().port();
  asio::co_spawn(listener->get_executor(), server.serve(*listener), asio::detached);
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    threads.emplace_back([&loop] { loop.run(); });
  }

  asio::io_context clientContext;
  const std::string close = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int n = 0; n < 4; ++n) {
    tcp::socket client = connectTo(clientContext, port);
    asio::write(client, asio::buffer(close));
    const std::string answer = readToEnd(client);
    // Connections 0 to 3 are expected on loops 0, 1, 0, 1.
    const std::string expected = "loop " + std::to_string(n % 2);
    // Compares the last 6 characters, the length of "loop 0". The minimum keeps the start inside
    // an answer shorter than that, where substr would throw.
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), expected.size())), expected)
        << "connection " << n << ": " << answer;
  }

  // The next connection goes to loop 0 and stays idle after its answer; the one after it, on loop
  // 1, is busy until released.
  tcp::socket idle = connectTo(clientContext, port);
  asio::write(idle, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Once its answer has been read, the connection is idle and nothing of it is left to receive,
  // which the empty read after the shutdown depends on.
  EXPECT_NE(readUntil(idle, "loop 0").find("loop 0"), std::string::npos);
  tcp::socket busy = connectTo(clientContext, port);
  asio::write(busy, asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Without this wait the shutdown could begin before the request is being handled, and the
  // connection would not count as busy.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       waiting.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.connectionCount(), 2u);

  // The 10 s limit is far longer than the test needs, so the drain should end because the busy
  // answer is finished and not because time ran out.
  auto drained =
      asio::co_spawn(loops[0], server.shutdown(*listener, std::chrono::steady_clock::now() + 10s),
                     asio::use_future);
  EXPECT_EQ(readToEnd(idle), "");  // the idle connection on loop 0 is closed at once
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);  // loop 1 is still busy
  release.fire();
  // An assertion, because get() below would block for as long as the result is missing.
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(drained.get(), std::nullopt);
  // The answer that was under way when the shutdown began still arrives whole, and the connection
  // closes after it.
  EXPECT_NE(readToEnd(busy).find("loop 1"), std::string::npos);
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(offLoop.load(), 0);

  // Each loop is released and stopped before the joins, since its thread leaves run() only then.
  for (std::size_t i = 0; i < loopCount; ++i) {
    work[i].reset();
    loops[i].stop();
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

}  // namespace
}  // namespace engine
