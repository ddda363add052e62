#include "watch/hub.hpp"

#include "support/async_test.hpp"
#include "watch_test_support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine {
namespace {

namespace asio = boost::asio;

// Records what it is sent; each write takes a little time, so overlapping writers would be seen.
class RecordingMember final : public HubMember {
 public:
  explicit RecordingMember(bool fails = false) : Fails(fails) {}

  asio::awaitable<bool> writeText(std::string_view message) override {
    ++Writing;
    if (Writing > 1) {
      Overlapped = true;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    Received.emplace_back(message);
    --Writing;
    co_return !Fails;
  }
  void close() override { ++Closed; }

  bool Fails;
  int Writing = 0;
  bool Overlapped = false;
  int Closed = 0;
  std::vector<std::string> Received;
};

// Never takes a message: its write hangs until the member is closed, then fails.
class StuckMember final : public HubMember {
 public:
  asio::awaitable<bool> writeText(std::string_view) override {
    Parked.emplace(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await Parked->async_wait(asio::as_tuple(asio::use_awaitable));
    ++Writes;
    co_return false;
  }
  void close() override {
    ++Closed;
    if (Parked) {
      Parked->cancel();
    }
  }
  std::optional<asio::steady_timer> Parked;
  int Writes = 0;
  int Closed = 0;
};

TEST(WsHub, BroadcastReachesEveryMemberAndIgnoresFailures) {
  asio::io_context io;
  WsHub testHub;
  auto good = std::make_shared<RecordingMember>();
  auto failing = std::make_shared<RecordingMember>(true);
  auto other = std::make_shared<RecordingMember>();
  auto task = [&]() -> asio::awaitable<void> {
    co_await testHub.broadcast("nobody");  // empty set: nothing to do
    co_await testHub.join(good);
    co_await testHub.join(failing);
    co_await testHub.join(other);
    co_await testHub.join(good);  // joining twice keeps one membership
    co_await testHub.broadcast("one");
    co_await testHub.broadcast("two");
    const std::size_t members = co_await testHub.memberCount();
    EXPECT_EQ(members, 3u);  // the failing member stays
  };
  testsupport::runWithin(io, task());
  for (const auto* member : {good.get(), failing.get(), other.get()}) {
    EXPECT_EQ(member->Received, (std::vector<std::string>{"one", "two"}));
  }
}

TEST(WsHub, MemberMissingTheWriteDeadlineIsClosedAndDropped) {
  asio::io_context io;
  WsHub testHub(std::chrono::milliseconds(50));
  auto stuck = std::make_shared<StuckMember>();
  auto reader = std::make_shared<RecordingMember>();  // 2 ms a write: within the deadline
  auto failing = std::make_shared<RecordingMember>(true);
  auto task = [&]() -> asio::awaitable<void> {
    co_await testHub.join(stuck);
    co_await testHub.join(reader);
    co_await testHub.join(failing);
    const auto started = std::chrono::steady_clock::now();
    co_await testHub.broadcast("one");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const std::size_t members = co_await testHub.memberCount();
    EXPECT_EQ(members, 2u);  // a failed write within the deadline keeps its member
    co_await testHub.broadcast("two");
  };
  testsupport::runWithin(io, task());
  EXPECT_EQ(stuck->Closed, 1);
  EXPECT_EQ(stuck->Writes, 1);  // dropped: the second broadcast did not try it
  EXPECT_EQ(reader->Received, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reader->Closed, 0);
  EXPECT_EQ(failing->Closed, 0);
}

TEST(WsHub, ConcurrentBroadcastsNeverOverlapOnOneMember) {
  asio::io_context io;
  WsHub testHub;
  auto a = std::make_shared<RecordingMember>();
  auto b = std::make_shared<RecordingMember>();
  auto task = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await testHub.join(a);
    co_await testHub.join(b);
    co_await (testHub.broadcast("x") && testHub.broadcast("y") && testHub.broadcast("z"));
  };
  testsupport::runWithin(io, task());
  for (const auto* member : {a.get(), b.get()}) {
    EXPECT_FALSE(member->Overlapped);
    EXPECT_EQ(member->Received.size(), 3u);
  }
  EXPECT_EQ(a->Received, b->Received);  // whole broadcasts, one after the other
}

TEST(WsHub, LeftMemberGetsNothingMore) {
  asio::io_context io;
  WsHub testHub;
  auto staying = std::make_shared<RecordingMember>();
  auto leaving = std::make_shared<RecordingMember>();
  auto task = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await testHub.join(staying);
    co_await testHub.join(leaving);
    // The leave waits for the broadcast under way; the next broadcast no longer sees it.
    co_await (testHub.broadcast("before") && testHub.leave(leaving));
    co_await testHub.broadcast("after");
    const std::size_t members = co_await testHub.memberCount();
    EXPECT_EQ(members, 1u);
  };
  testsupport::runWithin(io, task());
  EXPECT_EQ(staying->Received, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(leaving->Received, (std::vector<std::string>{"before"}));
}

// The client end of a loopback connection held by another program (/bin/sleep), as a tool's
// would be: the socket is made and connected here, then handed to a child that runs sleep.
class ForeignClient {
 public:
  explicit ForeignClient(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec: the child keeps it
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    int execDone[2];
    if (!Connected || ::pipe2(execDone, O_CLOEXEC) != 0) {
      ::close(fd);
      Connected = false;
      return;
    }
    Child = ::fork();
    if (Child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execDone[1]);
    char byte = 0;
    // The pipe closes when the child's exec has replaced the test program.
    while (::read(execDone[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(execDone[0]);
    ::close(fd);
  }
  ~ForeignClient() {
    if (Child > 0) {
      ::kill(Child, SIGKILL);
      ::waitpid(Child, nullptr, 0);
    }
  }
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;

  bool Connected = false;
  pid_t Child = -1;
};

TEST(HubPeer, ToolsOfTheEngineUserMayJoinEnginesMayNot) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});

  // A program of the engine's user, not an engine: admitted.
  const ForeignClient tool(acceptor.local_endpoint().port());
  ASSERT_TRUE(tool.Connected);
  asio::ip::tcp::socket fromTool(io);
  acceptor.accept(fromTool);
  const auto admitted = checkHubPeer(fromTool);
  EXPECT_FALSE(admitted.has_value()) << admitted->Reason;

  // This process stands for the engine: its own outbound connection is refused.
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket fromEngine(io);
  acceptor.accept(fromEngine);
  const auto refused = checkHubPeer(fromEngine);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Status, 403);
  EXPECT_EQ(refused->Text, R"({"error":"Forbidden"})");
  EXPECT_EQ(refused->Reason,
            "the peer is an engine process (pid " + std::to_string(::getpid()) + ")");

  // A socket without a peer cannot be looked up: refused all the same.
  asio::ip::tcp::socket unconnected(io);
  unconnected.open(asio::ip::tcp::v4());
  const auto unknown = checkHubPeer(unconnected);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Status, 403);
  EXPECT_EQ(unknown->Text, R"({"error":"Forbidden"})");
  EXPECT_EQ(unknown->Reason.rfind("the peer's owner cannot be looked up: ", 0), 0u)
      << unknown->Reason;
}

TEST(HubOrigin, OnlyListedOriginsOrNoOriginMayJoin) {
  struct Case {
    const char* Setting;
    const char* Origin;  // nullptr: no "Origin" header
    bool Allowed;
  };
  const Case cases[] = {
      {"*", nullptr, true},
      {"*", "", true},
      {"*", "https://evil.example", false},
      {"*", "http://localhost:3000", false},
      {"http://localhost:3000", "http://localhost:3000", true},
      {"http://localhost:3000, https://app.example", "https://app.example", true},
      {"http://localhost:3000", "http://localhost:3001", false},
      {"http://localhost:3000", "HTTP://LOCALHOST:3000", false},
      {"http://localhost:3000", "http://localhost:3000/", false},
      {"http://localhost:3000", nullptr, true},
      {"http://localhost:3000", "null", false},
      {"*,http://a.example", "*", true},  // a list whose entry is "*" is still a list
  };
  for (const auto& c : cases) {
    HeaderList headers{{"Host", "127.0.0.1"}};
    if (c.Origin != nullptr) {
      headers.push_back({"Origin", c.Origin});
    }
    EXPECT_EQ(isHubOriginAllowed(parseOriginPolicy(c.Setting), headers), c.Allowed)
        << "setting " << c.Setting << " origin " << (c.Origin ? c.Origin : "(none)");
  }
}

}  // namespace
}  // namespace engine
