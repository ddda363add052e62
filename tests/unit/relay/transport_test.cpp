// The transport, the transfer and the exchange against a scriptable origin on 127.0.0.1.
#include "relay/transport.hpp"

#include "engine/live_tasks.hpp"
#include "engine/stop_signal.hpp"
#include "relay/page_gone.hpp"
#include "relay/relay_client.hpp"
#include "support/async_test.hpp"
#include "support/local_origin.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Fetched {
  ExchangeHead Head;
  std::string Body;
  std::string BodyError;
};

/// The head's client error as text, "" when there is none.
std::string errorText(const ExchangeHead& head) {
  return head.Error ? clientErrorText(*head.Error) : std::string();
}

asio::awaitable<Fetched> fetch(Transport* transport, OutboundRequest request,
                               ExchangeOptions options) {
  Exchange exchange(*transport, std::move(request), options);
  Fetched out;
  out.Head = co_await exchange.start();
  if (out.Head.Error) {
    co_return out;
  }
  for (;;) {
    BodyPiece piece = co_await exchange.read();
    if (piece.End) {
      out.BodyError = piece.Error;
      break;
    }
    out.Body += piece.Data;
  }
  co_return out;
}

OutboundRequest get(const std::string& url) {
  OutboundRequest r;
  r.Method = "GET";
  r.URL = url;
  r.Target = parseTargetURL(url);
  return r;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportSettings settings;
    settings.HeadTimeout = 400ms;
    Plain = std::make_shared<Transport>(Ioc.get_executor(), settings);
    for (int i = 0; i < 2; ++i) {
      Threads.emplace_back([this] { Ioc.run(); });
    }
  }

  void TearDown() override {
    Work.reset();
    Ioc.stop();
    for (auto& t : Threads) {
      t.join();
    }
    Plain->shutdown();
    Plain.reset();
  }

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = 10s) {
    return testsupport::runOn(Ioc.get_executor(), std::move(work), limit);
  }

  Fetched fetchNow(OutboundRequest request, ExchangeOptions options = {}) {
    return run(fetch(Plain.get(), std::move(request), options));
  }

  testsupport::LocalOrigin Origin;
  asio::io_context Ioc;
  asio::executor_work_guard<asio::io_context::executor_type> Work{Ioc.get_executor()};
  std::vector<std::thread> Threads;
  std::shared_ptr<Transport> Plain;
};

// A peer's connections are all in one pool: the spellings of one peer name it alike, other
// peers (another scheme, port, host or proxy) are told apart, and the choice of pool stays the
// same for a peer.
TEST(PoolPeer, NamesTheConnectionsPeer) {
  struct Case {
    const char* Scheme;
    const char* Host;
    const char* Port;
    const char* Proxy;
    const char* Peer;
  };
  const auto cases = std::to_array<Case>({
      {"http", "a.test", "", "", "http://a.test:80"},
      {"http", "a.test", "80", "", "http://a.test:80"},
      {"https", "a.test", "", "", "https://a.test:443"},
      {"https", "a.test", "8443", "", "https://a.test:8443"},
      {"http", "::1", "8080", "", "http://::1:8080"},
      {"https", "a.test", "", "http://proxy.test:3128", "http://proxy.test:3128"},
      {"http", "b.test", "81", "http://proxy.test:3128", "http://proxy.test:3128"},
  });
  for (const auto& c : cases) {
    const std::string peer = poolPeer(c.Scheme, c.Host, c.Port, c.Proxy);
    EXPECT_EQ(peer, c.Peer) << c.Scheme << " " << c.Host << " " << c.Port << " " << c.Proxy;
    for (std::size_t pools : {1u, 2u, 3u, 16u}) {
      EXPECT_LT(poolIndex(peer, pools), pools);
      EXPECT_EQ(poolIndex(peer, pools), poolIndex(std::string(c.Peer), pools));
    }
  }
  EXPECT_EQ(poolIndex("anything", 1), 0u);
}

// With a pool on each of several loops, a target's transfers all go to one pool, whichever loop
// asks: its connection is reused from every loop.
TEST(LoopPools, ATargetsTransfersShareOnePoolFromEveryLoop) {
  testsupport::LocalOrigin origin;
  constexpr std::size_t loopCount = 3;
  std::array<asio::io_context, loopCount> loops;
  std::vector<asio::io_context::executor_type> executors;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : loops) {
    executors.push_back(loop.get_executor());
    work.emplace_back(loop.get_executor());
  }
  for (auto& loop : loops) {
    threads.emplace_back([&loop] { loop.run(); });
  }
  auto transport = std::make_shared<Transport>(executors, TransportSettings{});
  const ParsedURL target = parseTargetURL(origin.url("/ok"));
  const std::shared_ptr<CurlMulti>& pool = transport->poolFor(target, "");
  EXPECT_EQ(&pool, &transport->poolFor(parseTargetURL(origin.url("/other")), ""));
  std::vector<Fetched> fetched;
  for (auto& loop : loops) {
    // Each relay from another loop, one after the other.
    fetched.push_back(testsupport::runOn(loop.get_executor(),
                                         fetch(transport.get(), get(origin.url("/ok")), {}), 10s));
  }
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    EXPECT_EQ(errorText(fetched[i].Head), "") << "from loop " << i;
    EXPECT_EQ(fetched[i].Body, "hello") << "from loop " << i;
    EXPECT_EQ(fetched[i].Head.Stamps.ConnectStart.has_value(), i == 0) << "from loop " << i;
  }
  EXPECT_EQ(origin.opened(), 1);
  EXPECT_EQ(transport->openConnections(), 1u);
  for (auto& guard : work) {
    guard.reset();
  }
  for (auto& loop : loops) {
    loop.stop();
  }
  for (auto& thread : threads) {
    thread.join();
  }
  transport->shutdown();
}

TEST_F(TransportTest, SendsOnlyTheHeadersAskedForAndReadsTheAnswer) {
  OutboundRequest r = get(Origin.url("/capture"));
  r.Headers = {{"X-Trace", "7"}, {"Host", "evil.test"}};
  Fetched f = fetchNow(r);
  ASSERT_EQ(errorText(f.Head), "");
  EXPECT_EQ(f.Head.Status, 200);
  EXPECT_EQ(headerValue(f.Head.Headers, "Content-Type"), "text/plain");
  EXPECT_EQ(f.BodyError, "");
  EXPECT_NE(f.Body.find("GET /capture HTTP/1.1\r\n"), std::string::npos) << f.Body;
  EXPECT_NE(f.Body.find("X-Trace: 7\r\n"), std::string::npos);
  EXPECT_NE(f.Body.find("Host: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(f.Body.find("evil.test"), std::string::npos);
  EXPECT_NE(f.Body.find("User-Agent: torvex-engine/"), std::string::npos);
  EXPECT_NE(f.Body.find("Accept-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(f.Body.find("Accept:"), std::string::npos);
  EXPECT_EQ(f.Body.find("Expect:"), std::string::npos);
}

TEST_F(TransportTest, BodyMethodsAndRedirectBodyRules) {
  struct Case {
    const char* Name;
    const char* Method;
    std::string Path;
    const char* WantLine;
    bool WantBody;
  };
  const Case cases[] = {
      {"post with body", "POST", "/capture", "POST /capture HTTP/1.1", true},
      {"get carrying a body", "GET", "/capture", "GET /capture HTTP/1.1", true},
      {"lower-case method", "delete", "/capture", "delete /capture HTTP/1.1", true},
      {"303 turns POST into GET", "POST", "/to/303?/capture", "GET /capture HTTP/1.1", false},
      {"307 resends POST and body", "POST", "/to/307?/capture", "POST /capture HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    OutboundRequest r = get(Origin.url(c.Path));
    r.Method = c.Method;
    r.Body = R"({"a":1})";
    r.Headers = {{"Content-Type", "application/json"}};
    Fetched f = fetchNow(r);
    ASSERT_EQ(errorText(f.Head), "");
    EXPECT_TRUE(f.Body.starts_with(c.WantLine)) << f.Body;
    EXPECT_EQ(f.Body.ends_with("\r\n\r\n{\"a\":1}"), c.WantBody) << f.Body;
    EXPECT_EQ(f.Body.find("Content-Type: application/json") != std::string::npos, c.WantBody);
    EXPECT_EQ(f.Body.find("Content-Length: 7") != std::string::npos, c.WantBody);
  }
}

// Transfers reuse libcurl's handles: whatever one transfer set (no body for HEAD, a method of its
// own, a request body, its own Accept-Encoding) must not reach the next one on the same pool.
TEST_F(TransportTest, NothingCarriesOverToTheNextTransfer) {
  struct Step {
    const char* Method;
    bool WithBody;
    const char* WantLine;  // the request line the origin saw; nullptr: the answer has no body
  };
  const Step steps[] = {
      {"HEAD", false, nullptr},
      {"GET", false, "GET /capture HTTP/1.1"},
      {"PUT", true, "PUT /capture HTTP/1.1"},
      {"GET", false, "GET /capture HTTP/1.1"},
      {"POST", true, "POST /capture HTTP/1.1"},
      {"GET", false, "GET /capture HTTP/1.1"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + step.Method);
    OutboundRequest r = get(Origin.url("/capture"));
    r.Method = step.Method;
    if (step.WithBody) {
      r.Body = "abc";
    }
    Fetched f = fetchNow(r);
    ASSERT_EQ(errorText(f.Head), "");
    EXPECT_EQ(f.Head.Status, 200);
    if (step.WantLine == nullptr) {
      EXPECT_EQ(f.Body, "");
      continue;
    }
    EXPECT_TRUE(f.Body.starts_with(step.WantLine)) << f.Body;
    EXPECT_EQ(f.Body.find("Content-Length: 3") != std::string::npos, step.WithBody) << f.Body;
    EXPECT_EQ(f.Body.ends_with("\r\n\r\nabc"), step.WithBody) << f.Body;
  }

  OutboundRequest own = get(Origin.url("/gzip"));
  own.Headers = {{"Accept-Encoding", "gzip"}};
  EXPECT_EQ(fetchNow(own).Body.size(), 33u);  // the page asked for gzip itself: passed as it came
  EXPECT_EQ(fetchNow(get(Origin.url("/gzip"))).Body, "hello gzip hello gzip");
}

TEST_F(TransportTest, FollowsAndRecordsRedirectsUpToTheLimit) {
  ExchangeOptions options;
  options.Policy = RedirectPolicy::FollowAndRecord;
  Fetched f = fetchNow(get(Origin.url("/redirect/2")), options);
  const std::vector<RedirectHop>& hops = f.Head.Hops;
  ASSERT_EQ(errorText(f.Head), "");
  EXPECT_EQ(f.Head.Status, 200);
  EXPECT_EQ(f.Body, "arrived");
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].Status, 302);
  EXPECT_EQ(hops[0].Location, Origin.url("/redirect/1"));
  EXPECT_EQ(hops[1].Location, Origin.url("/redirect/0"));

  int before = static_cast<int>(Origin.requests().size());
  f = fetchNow(get(Origin.url("/loop")), options);
  EXPECT_TRUE(errorText(f.Head).ends_with("stopped after 10 redirects")) << errorText(f.Head);
  EXPECT_EQ(static_cast<int>(Origin.requests().size()) - before, 10);

  ExchangeOptions stop;
  stop.Policy = RedirectPolicy::StopAtFirst;
  f = fetchNow(get(Origin.url("/redirect/3")), stop);
  EXPECT_EQ(f.Head.Status, 302);
  EXPECT_EQ(headerValue(f.Head.Headers, "Location"), "/redirect/2");
  EXPECT_EQ(f.Body, "moved");
}

TEST_F(TransportTest, InflatesGzipOnlyWhenItAskedForIt) {
  Fetched f = fetchNow(get(Origin.url("/gzip")));
  EXPECT_EQ(f.Body, "hello gzip hello gzip");
  EXPECT_FALSE(hasHeader(f.Head.Headers, "Content-Encoding"));
  EXPECT_FALSE(hasHeader(f.Head.Headers, "Content-Length"));

  OutboundRequest own = get(Origin.url("/gzip"));
  own.Headers = {{"Accept-Encoding", "gzip"}};
  f = fetchNow(own);
  EXPECT_EQ(f.Body.size(), 33u);
  EXPECT_EQ(headerValue(f.Head.Headers, "Content-Encoding"), "gzip");
}

TEST_F(TransportTest, ReusedConnectionReportsNoConnectPhase) {
  TimingStamps first = fetchNow(get(Origin.url("/ok"))).Head.Stamps;
  ASSERT_TRUE(first.ConnectStart && first.ConnectDone && first.FirstByte);
  EXPECT_FALSE(first.DNSStart.has_value());  // an IP address: no lookup
  EXPECT_FALSE(first.TLSStart.has_value());  // plain HTTP: no TLS

  TimingStamps second = fetchNow(get(Origin.url("/ok"))).Head.Stamps;
  EXPECT_FALSE(second.ConnectStart.has_value());
  EXPECT_TRUE(second.FirstByte.has_value());
  EXPECT_EQ(Origin.opened(), 1);
  EXPECT_EQ(Plain->openConnections(), 1u);
}

// A pooled connection stays registered with the event loop while idle. Its close by the origin
// arrives while nothing waits on it; the next transfer must find it dead and open another one
// (whose descriptor number may be the same), and transfers must go on on the new one.
TEST_F(TransportTest, ConnectionClosedWhileIdleIsReplaced) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int closed = Origin.closed();
    Fetched first = fetchNow(get(Origin.url("/ok-then-close")));
    ASSERT_EQ(errorText(first.Head), "");
    EXPECT_EQ(first.Body, "hello");
    int opened = Origin.opened();
    for (int i = 0; i < 100 && Origin.closed() < closed + 1; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);  // the close reaches the pooled socket
    for (int i = 0; i < 3; ++i) {
      Fetched next = fetchNow(get(Origin.url("/ok")));
      ASSERT_EQ(errorText(next.Head), "");
      EXPECT_EQ(next.Body, "hello");
    }
    EXPECT_EQ(Origin.opened(), opened + 1);  // one new connection, then reused
  }
}

TEST_F(TransportTest, TimeLimitsAndFailures) {
  Fetched f = fetchNow(get(Origin.url("/slow-head")));
  EXPECT_EQ(errorText(f.Head),
            "Get \"" + Origin.url("/slow-head") + "\": timeout awaiting response headers");

  ExchangeOptions limited;
  limited.Timeout = 300ms;
  f = fetchNow(get(Origin.url("/drip")), limited);
  EXPECT_EQ(errorText(f.Head), "");
  EXPECT_EQ(f.BodyError, "exchange time limit of 300 ms exceeded while reading body");
  EXPECT_FALSE(f.Body.empty());

  f = fetchNow(get(Origin.url("/reset")));
  EXPECT_TRUE(errorText(f.Head).starts_with("Get \"" + Origin.url("/reset") + "\": "))
      << errorText(f.Head);

  f = fetchNow(get("http://127.0.0.1:1/"));
  EXPECT_NE(errorText(f.Head).find("127.0.0.1"), std::string::npos) << errorText(f.Head);

  f = fetchNow(get("ftp://127.0.0.1/"));
  EXPECT_EQ(errorText(f.Head), "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

/// Starts an exchange while the page watches it; the page leaves `leaveAfter` into the start
/// (at once when it has left already). Returns the head's error text.
asio::awaitable<std::string> startWhilePageWatches(Transport* transport, std::string url,
                                                   StopSignal* page,
                                                   std::chrono::milliseconds leaveAfter) {
  Exchange exchange(*transport, get(url), {});
  StopSignal::Subscription gone = cancelWhenPageGoes(*page, exchange);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(leaveAfter);
  auto leave = [page](boost::system::error_code ec) {
    if (!ec) {
      page->fire();
    }
  };
  timer.async_wait(leave);
  ExchangeHead head = co_await exchange.start();
  timer.cancel();
  co_return errorText(head);
}

TEST_F(TransportTest, PageGoingAwayCancelsTheExchangeAtOnce) {
  const std::string url = Origin.url("/slow-head");
  const std::string want = "Get \"" + url + "\": " + std::string(pageGoneText);

  // The page leaves while the target holds back its head: the exchange ends with the page's
  // reason, not with the transport's head time-out (400 ms) or the head (3 s).
  StopSignal leaving;
  EXPECT_EQ(run(startWhilePageWatches(Plain.get(), url, &leaving, 50ms)), want);

  StopSignal gone;
  gone.fire();
  const std::size_t before = Origin.requests().size();
  EXPECT_EQ(run(startWhilePageWatches(Plain.get(), url, &gone, 10s)), want);
  EXPECT_EQ(Origin.requests().size(), before);  // nothing was sent
  EXPECT_EQ(clientErrorText(pageGoneError(get(url))), want);
}

asio::awaitable<std::string> readSlowlyThenCancel(Transport* transport, std::string url,
                                                  ExchangeOptions options,
                                                  const testsupport::LocalOrigin* origin,
                                                  long long* sentWhilePaused) {
  Exchange exchange(*transport, get(url), options);
  ExchangeHead head = co_await exchange.start();
  BodyPiece piece = co_await exchange.read();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(400ms);
  co_await timer.async_wait(asio::use_awaitable);
  long long a = origin->bytesSent();
  timer.expires_after(300ms);
  co_await timer.async_wait(asio::use_awaitable);
  *sentWhilePaused = origin->bytesSent() - a;
  exchange.cancel("done");
  BodyPiece after = co_await exchange.read();
  co_return errorText(head) + "|" + std::to_string(piece.Data.empty()) + "|" + after.Error;
}

// Both kinds of consumer: a stream (pieces as libcurl gives them) and a whole-body reader (pieces
// gathered before the hand-over).
TEST_F(TransportTest, SlowConsumerPausesTheTransferAndCancelClosesTheConnection) {
  for (long receiveBuffer : {0L, wholeBodyReceiveBufferBytes}) {
    SCOPED_TRACE(receiveBuffer);
    ExchangeOptions options;
    options.ReceiveBufferBytes = receiveBuffer;
    int closedBefore = Origin.closed();
    long long sentWhilePaused = -1;
    std::string got = run(readSlowlyThenCancel(Plain.get(), Origin.url("/endless"), options,
                                               &Origin, &sentWhilePaused));
    EXPECT_EQ(got, "|0|done");
    // Paused: the origin could not push more once the socket buffers were full.
    EXPECT_EQ(sentWhilePaused, 0);
    for (int i = 0; i < 100 && Origin.closed() < closedBefore + 1; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Origin.closed(), closedBefore + 1);
  }
}

asio::awaitable<std::vector<std::string>> readLagging(Transport* transport, std::string url,
                                                      ExchangeOptions options) {
  Exchange exchange(*transport, get(url), options);
  std::vector<std::string> pieces;
  ExchangeHead head = co_await exchange.start();
  if (head.Error) {
    pieces.push_back("error: " + errorText(head));
    co_return pieces;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    BodyPiece piece = co_await exchange.read();
    if (piece.End) {
      if (!piece.Error.empty()) {
        pieces.push_back("error: " + piece.Error);
      }
      co_return pieces;
    }
    pieces.push_back(std::move(piece.Data));
    if (pieces.size() < 40) {
      // Lag behind at first, so that the channel fills and the transfer pauses and resumes.
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

// A whole-body reader gets libcurl's 16 KiB pieces gathered into larger ones; through pauses and
// resumes every byte arrives once and in order.
TEST_F(TransportTest, WholeBodyReaderGetsGatheredPiecesInOrder) {
  const std::size_t size = 3 * 1024 * 1024 + 7;
  ExchangeOptions options;
  options.ReceiveBufferBytes = wholeBodyReceiveBufferBytes;
  auto pieces =
      run(readLagging(Plain.get(), Origin.url("/pattern/" + std::to_string(size)), options));
  std::string body;
  std::size_t largest = 0;
  for (const auto& piece : pieces) {
    ASSERT_FALSE(piece.starts_with("error: ")) << piece;
    body += piece;
    largest = std::max(largest, piece.size());
  }
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == testsupport::bytePattern(size)) << "bytes lost, repeated or out of order";
  EXPECT_GT(largest, std::size_t{16 * 1024});
}

TEST_F(TransportTest, PooledSocketsCountAsLiveTasks) {
  auto before = liveTaskCount();
  fetchNow(get(Origin.url("/ok")));
  EXPECT_EQ(liveTaskCount(), before + 1);
  // The event loop still runs (the pool's timer may still fire): shut down on the pool's strand.
  std::promise<void> shutDown;
  asio::post(Plain->pool()->strand(), [&] {
    Plain->shutdown();
    shutDown.set_value();
  });
  shutDown.get_future().wait();
  EXPECT_EQ(liveTaskCount(), before);
}

}  // namespace
}  // namespace engine
