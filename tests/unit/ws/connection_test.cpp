// The WebSocket connection and the accept handshake over real loopback sockets, against a raw
// peer written by hand, so that frame sizes, masks and control replies can be seen byte for byte.
#include "ws/connection.hpp"

#include "http/exchange.hpp"
#include "support/async_test.hpp"
#include "support/fake_exchange.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

namespace engine::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// High byte first, the order of close codes on the wire: 1009 is 0x03F1 and becomes the bytes 03
// F1.
std::string u16(std::uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

/// One frame as bytes; masked with a fixed key when `masked`.
std::string frame(bool fin, std::uint8_t opcode, std::string payload, bool masked,
                  std::uint8_t rsv = 0) {
  char header[maxFrameHeaderSize];
  std::optional<MaskKey> key;
  if (masked) {
    // The fixed key keeps the bytes of a test frame the same from run to run.
    key = MaskKey{0x12, 0x34, 0x56, 0x78};
  }
  std::size_t size =
      writeFrameHeader(header, fin, static_cast<Opcode>(opcode), payload.size(), key);
  // The reserved bits sit just below the final-frame bit: rsv 4 sets 0x40 and rsv 7 sets 0x70.
  header[0] = static_cast<char>(header[0] | (rsv << 4));
  // Writes the raw opcode over the low four bits, so that undefined values such as 0x3 or 0xB
  // reach the wire exactly as the test asked.
  header[0] = static_cast<char>((header[0] & 0xF0) | opcode);
  if (key) {
    // The payload is a by-value copy, so masking it in place leaves the caller's string alone.
    applyMask(payload.data(), payload.size(), *key);
  }
  return std::string(header, size) + payload;
}

// The header stays as it came off the wire, so Masked and Key still tell how the frame was sent
// although the payload has been unmasked.
struct RawFrame {
  FrameHeader Header;
  std::string Payload;  // unmasked
};

/// The loopback pair: the engine's side runs on a strand of an io_context driven by a thread of
/// its own; the peer is a plain blocking socket used from the test thread, with a receive
/// time-out so that no test can hang.
class SocketPair : public testing::Test {
 protected:
  // Both sides connect from the test thread. The acceptor listens as soon as it is constructed, so
  // the blocking connect completes before accept is called. Port 0 lets the system pick a free
  // one.
  void SetUp() override {
    Runner = std::thread([this] { Context.run(); });
    tcp::acceptor acceptor(PeerContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Peer.connect(acceptor.local_endpoint());
    // The socket is created on a strand of Context, so its asynchronous work runs on the Runner
    // thread, one handler at a time.
    EngineSocket.emplace(asio::make_strand(Context));
    acceptor.accept(*EngineSocket);
    timeval timeout{5, 0};
    setsockopt(Peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // The order matters: the connection is closed and released first, then the work guard goes, so
  // that run() can return by itself once nothing is pending.
  void TearDown() override {
    if (Conn) {
      Conn->close();
    }
    Conn.reset();
    // Let the closes complete the pending operations, then stop whatever is left.
    Work.reset();
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // The context counts as stopped once run() is out of work, which normally ends this wait
    // early. After two seconds the explicit stop takes over, so the join cannot wait on a stuck
    // operation.
    while (!Context.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    Context.stop();
    Runner.join();
  }

  // Moves the engine's socket into the connection, so a test calls this once, before its first
  // read or write. Bytes given in `buffered` count as already received.
  void makeConnection(Role role, std::string buffered = {}) {
    Conn = std::make_shared<Connection>(role, makeTcpByteStream(std::move(*EngineSocket)),
                                        std::move(buffered),
                                        role == Role::Server ? pageBufferSize : targetBufferSize);
  }

  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    // The operation runs on the connection's own executor while the test thread stays free to act
    // as the peer.
    return testsupport::spawnFuture(Conn->executor(), std::move(task));
  }

  /// The result of a started operation; one that hangs fails the test and is ended by closing
  /// the connection.
  template <typename T>
  T wait(std::future<T> future) {
    return testsupport::waitWithin(std::move(future), 5s, [this] {
      if (Conn) {
        Conn->close();
      }
    });
  }

  // Blocks the test thread until the read ends. When the peer has to act during the read, tests
  // use start and wait separately.
  ReadResult read() { return wait(start(Conn->readMessage())); }

  // A blocking write: a large amount may not return until the engine's side reads, so such tests
  // start their read first.
  void send(const std::string& bytes) { asio::write(Peer, asio::buffer(bytes)); }

  // Waits for exactly n bytes. If the connection ends sooner, the test fails and the rest of the
  // string stays zero bytes.
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    asio::read(Peer, asio::buffer(out), ec);
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }

  // The first two bytes hold the mask bit and the length code, which is enough for the parser to
  // give the full header size. A masked frame of 4096 bytes has an 8-byte header, for example, so
  // 6 more bytes are fetched before the payload.
  RawFrame receiveFrame() {
    std::string head = receive(2);
    HeaderParse p = parseFrameHeader(head);
    if (!p.Complete) {
      head += receive(p.Size - 2);
      p = parseFrameHeader(head);
    }
    RawFrame f{p.Header, receive(static_cast<std::size_t>(p.Header.PayloadLength))};
    if (f.Header.Masked) {
      applyMask(f.Payload.data(), f.Payload.size(), f.Header.Key);
    }
    return f;
  }

  /// True when the peer sees the connection end (EOF or reset) without more bytes.
  bool peerSeesEnd() {
    // A byte that can still be read makes the answer false, so a test must first take the frames
    // it expects.
    char byte;
    boost::system::error_code ec;
    std::size_t n = Peer.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  asio::io_context Context;
  // Keeps run() from returning while no operation is pending, as is the case before the first read
  // or write. It takes its executor from Context and so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
  std::thread Runner;
  asio::io_context PeerContext;
  tcp::socket Peer{PeerContext};
  // Optional because the socket can only be built in SetUp, once its strand is made.
  std::optional<tcp::socket> EngineSocket;
  std::shared_ptr<Connection> Conn;
};

TEST_F(SocketPair, ServerAssemblesFragmentsAndAnswersAPingInBetween) {
  makeConnection(Role::Server);
  // The ping arrives between two fragments of one text message. It must be answered without ending
  // the message or leaking into its data.
  send(frame(false, 0x1, "hello ", true) + frame(true, 0x9, "are you there", true) +
       frame(false, 0x0, "wor", true) + frame(true, 0x0, "ld", true));
  // A single read returns the joined text, and the pong is sent while that read is in progress.
  ReadResult r = read();
  ASSERT_TRUE(r.isMessage()) << r.Error;
  EXPECT_EQ(r.Type, MessageType::Text);
  EXPECT_EQ(r.Data, "hello world");
  RawFrame pong = receiveFrame();
  EXPECT_EQ(pong.Header.Opcode, 0xA);
  EXPECT_FALSE(pong.Header.Masked);
  EXPECT_EQ(pong.Payload, "are you there");

  // Pongs are ignored; a binary message keeps its type; invalid UTF-8 in text passes unchecked.
  send(frame(true, 0xA, "unsolicited", true) + frame(true, 0x2, std::string("\0\xFF", 2), true) +
       frame(true, 0x1, "\xC0\xAF", true));
  // The pong sent ahead of the binary frame is swallowed inside this read, which goes on to the
  // next data frame.
  r = read();
  ASSERT_TRUE(r.isMessage());
  EXPECT_EQ(r.Type, MessageType::Binary);
  EXPECT_EQ(r.Data, std::string("\0\xFF", 2));
  r = read();
  ASSERT_TRUE(r.isMessage());
  EXPECT_EQ(r.Type, MessageType::Text);
  EXPECT_EQ(r.Data, "\xC0\xAF");
}

TEST_F(SocketPair, ServerReadsLargeAndEmptyMessagesWhole) {
  makeConnection(Role::Server);
  // The length, 3145745 bytes, is far beyond what a 16-bit length can hold. Altered bytes at every
  // 4093rd position make lost or misplaced parts show up in the comparison.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) {
    big[i] = static_cast<char>(i);
  }
  // Started before the send: the peer's blocking write could otherwise fill the socket buffers and
  // wait forever for a reader.
  auto pending = start(Conn->readMessage());
  send(frame(true, 0x2, big, true) + frame(true, 0x1, "", true));
  ReadResult r = wait(std::move(pending));
  ASSERT_TRUE(r.isMessage()) << r.Error;
  EXPECT_EQ(r.Data, big);
  // An empty payload still counts as a message and not as the end of the stream.
  r = read();
  ASSERT_TRUE(r.isMessage());
  EXPECT_EQ(r.Data, "");
}

TEST_F(SocketPair, MessagePastTheLimitIsRefusedWith1009AndTheRestDroppedWithoutAReset) {
  makeConnection(Role::Server);
  // The limit applies to the whole message and is inclusive: two fragments of 5 bytes make exactly
  // 10 and pass.
  Conn->setMessageLimit(10);
  send(frame(false, 0x1, "01234", true) + frame(true, 0x0, "56789", true));
  ReadResult r = read();
  ASSERT_TRUE(r.isMessage()) << r.Error;
  EXPECT_EQ(r.Data, "0123456789");

  // The second fragment would take the message to 11 bytes; only part of it is sent.
  const std::string tooLong = frame(false, 0x2, "012345", true) + frame(true, 0x0, "67890", true);
  // The last three payload bytes are held back, so the refusal has to come from the length
  // announced in the header: 6 + 5 = 11, above 10.
  send(tooLong.substr(0, tooLong.size() - 3));
  r = read();
  EXPECT_EQ(r.Status, ReadStatus::MessageTooBig);
  EXPECT_EQ(r.Error, "websocket: message larger than 10 bytes");
  EXPECT_EQ(read().Status, ReadStatus::MessageTooBig);  // later reads fail the same way
  RawFrame close = receiveFrame();
  EXPECT_EQ(close.Header.Opcode, 0x8);
  EXPECT_EQ(close.Payload, u16(1009) + "message too big");

  // The peer goes on sending. Even when asked to close meanwhile, the connection takes and drops
  // those bytes instead of answering them with a reset, and its end is an orderly one.
  Conn->close();
  // Closing a TCP socket that still holds unread bytes makes the system send a reset, which can
  // cost the peer a close frame it has not read yet.
  send(tooLong.substr(tooLong.size() - 3) + std::string(200000, 'x'));
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(Peer.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(SocketPair, BytesBufferedBeforeTheConnectionAreReadFirst) {
  std::string bytes = frame(true, 0x1, "early bird", true);
  // The frame has 2 header bytes, 4 mask bytes and 10 payload bytes. Cutting it at 5 splits the
  // mask, so the header itself must be put together from the buffer and the socket.
  makeConnection(Role::Server, bytes.substr(0, 5));
  send(bytes.substr(5));
  ReadResult r = read();
  ASSERT_TRUE(r.isMessage());
  EXPECT_EQ(r.Data, "early bird");
}

TEST_F(SocketPair, CloseIsAnsweredWithTheSameCodeAndAnEmptyReason) {
  makeConnection(Role::Server);
  send(frame(true, 0x8, u16(1001) + "going away", true));
  ReadResult r = read();
  EXPECT_EQ(r.Status, ReadStatus::CloseReceived);
  EXPECT_EQ(r.CloseCode, 1001);
  EXPECT_EQ(r.CloseReason, "going away");
  // 1001 counts as a normal close; the tests below show that a missing code and 4000 do not.
  EXPECT_TRUE(r.isNormalClose());
  RawFrame answer = receiveFrame();
  EXPECT_EQ(answer.Header.Opcode, 0x8);
  // The answer repeats the code alone, without the peer's reason.
  EXPECT_EQ(answer.Payload, u16(1001));
  // The failure sticks, reason included, and no data frame follows a close.
  ReadResult again = read();
  EXPECT_EQ(again.Status, ReadStatus::CloseReceived);
  EXPECT_EQ(again.CloseReason, "going away");
  // Writes return a value that is true on failure, so this expects the late message to be refused.
  EXPECT_TRUE(wait(start(Conn->writeMessage(MessageType::Text, "late"))));
}

TEST_F(SocketPair, CloseWithoutCodeIsAnsweredWithAnEmptyClose) {
  makeConnection(Role::Server);
  send(frame(true, 0x8, "", true));
  ReadResult r = read();
  EXPECT_EQ(r.Status, ReadStatus::CloseReceived);
  // No code is invented for an empty close: CloseCode stays unset, and the answer carries no
  // payload either.
  EXPECT_FALSE(r.CloseCode);
  EXPECT_EQ(r.CloseReason, "");
  EXPECT_FALSE(r.isNormalClose());
  RawFrame answer = receiveFrame();
  EXPECT_EQ(answer.Header.Opcode, 0x8);
  EXPECT_EQ(answer.Header.PayloadLength, 0u);
}

TEST_F(SocketPair, CloseWithOtherCodeIsNotNormal) {
  makeConnection(Role::Server);
  send(frame(true, 0x8, u16(4000), true));
  ReadResult r = read();
  EXPECT_EQ(r.CloseCode, 4000);
  EXPECT_FALSE(r.isNormalClose());
  // An application code is echoed like the others, even though it does not count as normal.
  EXPECT_EQ(receiveFrame().Payload, u16(4000));
}

// Side is the role the engine plays, Bytes is what the peer sends, and Reason is the exact text
// expected after code 1002 in the engine's close frame.
struct ViolationCase {
  const char* Name;
  Role Side;
  std::string Bytes;
  std::string Reason;
};

class Violations : public SocketPair, public testing::WithParamInterface<ViolationCase> {};

TEST_P(Violations, AreClosedWith1002AndTheFaultList) {
  const ViolationCase& c = GetParam();
  makeConnection(c.Side);
  send(c.Bytes);
  // One read must meet the violation, even in the case where a valid first fragment comes before
  // the faulty frame.
  ReadResult r = read();
  EXPECT_EQ(r.Status, ReadStatus::ProtocolViolation);
  RawFrame close = receiveFrame();
  EXPECT_EQ(close.Header.Opcode, 0x8);
  // The close frame follows the masking rule of its sender: masked from a client, unmasked from a
  // server.
  EXPECT_EQ(close.Header.Masked, c.Side == Role::Client);
  EXPECT_EQ(close.Payload, u16(1002) + c.Reason);
  // A control frame holds at most 125 payload bytes; the code takes two of them, which leaves 123
  // for the list of faults.
  EXPECT_LE(close.Payload.size(), 125u);
}

// The ping of 126 bytes is one over the control frame limit. Code 1005 is reserved for reporting
// that no code came, so it may not be sent. The last case breaks three rules in one frame and
// expects all of them, joined by commas in the order of the checks. The lambda turns Name into the
// test's name, so names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Frames, Violations,
    testing::Values(
        ViolationCase{"ReservedBits", Role::Server, frame(true, 0x1, "x", true, 4),
                      "reserved bits set"},
        ViolationCase{"UnknownOpcode", Role::Server, frame(true, 0x3, "", true),
                      "unknown opcode 3"},
        ViolationCase{"LongPing", Role::Server, frame(true, 0x9, std::string(126, 'p'), true),
                      "control frame longer than 125 bytes"},
        ViolationCase{"FragmentedPing", Role::Server, frame(false, 0x9, "p", true),
                      "fragmented control frame"},
        ViolationCase{"StrayContinuation", Role::Server, frame(true, 0x0, "x", true),
                      "continuation frame without a message"},
        ViolationCase{"DataInsideFragmented", Role::Server,
                      frame(false, 0x1, "a", true) + frame(true, 0x2, "b", true),
                      "new data message inside a fragmented message"},
        ViolationCase{"UnmaskedFromPage", Role::Server, frame(true, 0x1, "x", false),
                      "frame from client not masked"},
        ViolationCase{"MaskedFromTarget", Role::Client, frame(true, 0x1, "x", true),
                      "frame from server masked"},
        ViolationCase{"BadCloseCode", Role::Server, frame(true, 0x8, u16(1005), true),
                      "invalid close code 1005"},
        ViolationCase{"OneByteClose", Role::Server, frame(true, 0x8, "\x03", true),
                      "close frame with a one-byte payload"},
        ViolationCase{"CloseReasonNotUTF8", Role::Server,
                      frame(true, 0x8, u16(1000) + "\xFF", true), "close reason not valid UTF-8"},
        ViolationCase{"SeveralFaults", Role::Server, frame(true, 0xB, "", false, 7),
                      "reserved bits set, unknown opcode 11, frame from client not masked"}),
    [](const testing::TestParamInfo<ViolationCase>& param) { return param.param.Name; });

TEST_F(SocketPair, ServerWritesEachMessageAsOneUnmaskedFrame) {
  makeConnection(Role::Server);
  std::string message(100000, 'm');
  // Only started here, since the write may need the peer to read before it can finish; its result
  // is collected after the frame has arrived.
  auto pending = start(Conn->writeMessage(MessageType::Binary, message));
  RawFrame f = receiveFrame();
  EXPECT_FALSE(wait(std::move(pending)));
  EXPECT_TRUE(f.Header.Fin);
  EXPECT_FALSE(f.Header.Masked);
  EXPECT_EQ(f.Header.Opcode, 0x2);
  EXPECT_EQ(f.Payload, message);
}

TEST_F(SocketPair, ClientWritesMaskedFramesOfAtMost4096BytesWithFreshMasks) {
  makeConnection(Role::Client);
  std::string message;
  for (int i = 0; i < 100000; ++i) {
    message.push_back(static_cast<char>('a' + i % 26));
  }
  auto pending = start(Conn->writeMessage(MessageType::Text, message));
  std::string assembled;
  std::set<MaskKey> masks;
  std::vector<std::uint64_t> sizes;
  // 100000 bytes split into 24 full frames of 4096 (98304 bytes) and a last one of 1696, which
  // makes 25.
  for (int i = 0; i < 25; ++i) {
    RawFrame f = receiveFrame();
    EXPECT_TRUE(f.Header.Masked);
    // The first frame alone carries the message type; the rest are continuations with opcode 0,
    // and the final bit is set on the last.
    EXPECT_EQ(f.Header.Opcode, i == 0 ? 0x1 : 0x0);
    EXPECT_EQ(f.Header.Fin, i == 24);
    masks.insert(f.Header.Key);
    sizes.push_back(f.Header.PayloadLength);
    assembled += f.Payload;
  }
  EXPECT_FALSE(wait(std::move(pending)));
  EXPECT_EQ(assembled, message);
  std::vector<std::uint64_t> expected(24, 4096);
  expected.push_back(1696);
  EXPECT_EQ(sizes, expected);
  EXPECT_GE(masks.size(), 24u);  // random 32-bit masks; a repeat is possible but very unlikely

  // An empty message is one final masked frame.
  pending = start(Conn->writeMessage(MessageType::Binary, ""));
  RawFrame empty = receiveFrame();
  EXPECT_FALSE(wait(std::move(pending)));
  EXPECT_TRUE(empty.Header.Fin);
  EXPECT_TRUE(empty.Header.Masked);
  EXPECT_EQ(empty.Header.PayloadLength, 0u);

  // Small messages, more of them than one draw of random bytes covers: each has its own mask.
  std::set<MaskKey> smallMasks;
  // At four bytes a mask, 1100 messages use up 4400 random bytes.
  constexpr int smallMessages = 1100;
  for (int i = 0; i < smallMessages; ++i) {
    // Each write is collected before the next one starts, so the frames arrive one at a time.
    pending = start(Conn->writeMessage(MessageType::Text, "x"));
    RawFrame f = receiveFrame();
    EXPECT_FALSE(wait(std::move(pending)));
    EXPECT_EQ(f.Payload, "x");
    smallMasks.insert(f.Header.Key);
  }
  // Leaves room for two chance repeats among the random masks.
  EXPECT_GE(smallMasks.size(), smallMessages - 2u);
}

TEST_F(SocketPair, ConcurrentWritersNeverInterleave) {
  makeConnection(Role::Client);
  std::string first(50000, '1');
  std::string second(50000, '2');
  // Each message takes 13 frames (12 of 4096 bytes and one of 848), so a second writer has many
  // places where it could cut in.
  auto a = start(Conn->writeMessage(MessageType::Binary, first));
  auto b = start(Conn->writeMessage(MessageType::Binary, second));
  // Pings from the peer while the writes run get their pongs between whole messages.
  send(frame(true, 0x9, "ping", false));
  // The ping is noticed only while a read is running. The peer sends no data message, so this read
  // stays pending until the close at the end.
  auto reader = start(Conn->readMessage());
  std::vector<std::string> messages;
  std::string current;
  int pongs = 0;
  while (messages.size() < 2) {
    RawFrame f = receiveFrame();
    if (f.Header.Opcode == 0xA) {
      ++pongs;
      // Text left in `current` means that a message has begun and its final frame has not come
      // yet.
      EXPECT_TRUE(current.empty()) << "pong inside a fragmented message";
      continue;
    }
    current += f.Payload;
    if (f.Header.Fin) {
      messages.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next message
      // and the pong check rely on it.
      current.clear();
    }
  }
  EXPECT_FALSE(wait(std::move(a)));
  EXPECT_FALSE(wait(std::move(b)));
  // The pong may also come after both messages, in which case it is the next frame.
  if (pongs == 0) {
    RawFrame f = receiveFrame();
    EXPECT_EQ(f.Header.Opcode, 0xA);
  }
  EXPECT_EQ(messages.size(), 2u);
  // Either writer may go first; what matters is that neither message holds bytes of the other.
  EXPECT_TRUE((messages[0] == first && messages[1] == second) ||
              (messages[0] == second && messages[1] == first));
  Conn->close();
  EXPECT_EQ(wait(std::move(reader)).Status, ReadStatus::ConnectionFailed);
}

TEST_F(SocketPair, WriteCloseEndsDataWritesAndCloseWakesAPendingRead) {
  makeConnection(Role::Server);
  EXPECT_FALSE(wait(start(Conn->writeClose(1011, "Target connection failed"))));
  RawFrame f = receiveFrame();
  EXPECT_EQ(f.Header.Opcode, 0x8);
  EXPECT_EQ(f.Payload, u16(1011) + "Target connection failed");
  // Once a close frame has gone out, data writes report failure.
  EXPECT_TRUE(wait(start(Conn->writeMessage(MessageType::Text, "after close"))));

  auto pending = start(Conn->readMessage());
  // Gives the read time to become pending, so that the close has to wake it and does not merely
  // make a new read fail.
  std::this_thread::sleep_for(50ms);
  Conn->close();
  Conn->close();  // a second close does nothing
  ReadResult r = wait(std::move(pending));
  EXPECT_EQ(r.Status, ReadStatus::ConnectionFailed);
  EXPECT_TRUE(peerSeesEnd());
}

TEST_F(SocketPair, WriteCloseWithoutCodeSendsAnEmptyClose) {
  makeConnection(Role::Client);
  // The payload of a close frame must begin with the code, so a reason without one is dropped.
  EXPECT_FALSE(wait(start(Conn->writeClose(std::nullopt, "a reason needs a code"))));
  RawFrame f = receiveFrame();
  EXPECT_EQ(f.Header.Opcode, 0x8);
  EXPECT_EQ(f.Payload, "");
}

TEST_F(SocketPair, PeerGoingAwayFailsTheRead) {
  makeConnection(Role::Server);
  auto pending = start(Conn->readMessage());
  // The message is never finished, so its first half must not be returned as a message when the
  // peer leaves.
  send(frame(false, 0x1, "half", true));
  Peer.close();
  ReadResult r = wait(std::move(pending));
  EXPECT_EQ(r.Status, ReadStatus::ConnectionFailed);
  EXPECT_FALSE(r.Error.empty());
}

// ----- accept side -----

class Accept : public SocketPair {
 protected:
  testsupport::FakeRequest Req;
  // Collects plain HTTP replies. A Status of 0 means that nothing was answered through it.
  testsupport::FakeWriter Writer;

  void SetUp() override {
    // The base set-up has to run first, because the connected socket is moved into the request
    // below.
    SocketPair::SetUp();
    Req.Method = "GET";
    // Together with GET, these headers form a valid upgrade request, and each refusal test spoils
    // one condition. The accept value expected in the 101 answer is computed from this key.
    Req.Headers = {{"Host", "127.0.0.1"},
                   {"Connection", "Upgrade"},
                   {"Upgrade", "websocket"},
                   {"Sec-WebSocket-Version", "13"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    Req.Socket = std::move(EngineSocket);
  }

  AcceptResult accept(OriginCheck check) {
    // The executor is taken before the call, because a successful accept moves the socket out of
    // the request.
    auto executor = Req.Socket->get_executor();
    return testsupport::runOn(executor, acceptWebSocket(Writer, Req, std::move(check)), 5s);
  }
};

TEST_F(Accept, RefusalIsAPlainReplyWithTheVersionHeaderAndNoTakeOver) {
  Req.Method = "POST";
  AcceptResult result = accept(nullptr);
  EXPECT_FALSE(result.Conn);
  EXPECT_EQ(result.Error,
            "websocket: the client is not using the websocket protocol: request method is not GET");
  EXPECT_EQ(Writer.Status, 405);
  EXPECT_EQ(Writer.Body, "Method Not Allowed\n");
  EXPECT_EQ(headerValue(Writer.Headers, "Sec-Websocket-Version"), "13");
  // The socket was not taken over, so the refusal went out as an ordinary reply through the
  // writer.
  EXPECT_EQ(Req.TakeOvers, 0);
}

TEST_F(Accept, OriginRefusalIsForbidden) {
  // The request is otherwise valid, so the 403 comes from this callback alone.
  AcceptResult result = accept([](const HeaderList&) { return false; });
  EXPECT_FALSE(result.Conn);
  EXPECT_EQ(Writer.Status, 403);
  EXPECT_EQ(Writer.Body, "Forbidden\n");
  EXPECT_EQ(Req.TakeOvers, 0);
}

TEST_F(Accept, DataSentBeforeTheAnswerClosesWithoutAnswer) {
  // The start of a masked, empty text frame, already buffered behind the request before any answer
  // was sent.
  Req.Buffered = "\x81\x80";
  AcceptResult result = accept(nullptr);
  EXPECT_FALSE(result.Conn);
  EXPECT_EQ(result.Error, "websocket: client sent data before handshake is complete");
  // No reply is written at all; the peer just sees the connection end.
  EXPECT_EQ(Writer.Status, 0);
  EXPECT_TRUE(peerSeesEnd());
}

TEST_F(Accept, ConnectionCheckRefusalIsAPlainReplyOnTheTakenSocket) {
  auto executor = Req.Socket->get_executor();
  int checks = 0;
  // This check is handed the connected socket itself, unlike the origin check, which sees the
  // headers. Its second field becomes the reply body, and the third is kept for the caller's
  // error.
  ConnectionCheck check = [&checks](const tcp::socket& socket) -> std::optional<ConnectionRefusal> {
    ++checks;
    EXPECT_TRUE(socket.is_open());
    return ConnectionRefusal{403, R"({"error":"Forbidden"})", "not the engine's user"};
  };
  AcceptResult result =
      testsupport::runOn(executor,
                         acceptWebSocket(
                             Writer, Req, [](const HeaderList&) { return true; }, check),
                         5s);
  EXPECT_FALSE(result.Conn);
  EXPECT_EQ(result.Error, "not the engine's user");
  EXPECT_EQ(checks, 1);
  // The reply went straight to the taken socket and bypassed the writer.
  EXPECT_EQ(Writer.Status, 0);
  std::string answer;
  boost::system::error_code ec;
  // Reads until the connection ends; the check that follows demands an orderly end and not a
  // reset.
  asio::read(Peer, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The date changes from run to run, so the answer is compared up to it and again after it.
  const std::string head =
      "HTTP/1.1 403 Forbidden\r\nSec-Websocket-Version: 13\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: ";
  // The JSON text has 21 characters, and the newline added after it makes the length 22.
  const std::string tail =
      " GMT\r\nContent-Length: 22\r\nConnection: close\r\n\r\n{\"error\":\"Forbidden\"}\n";
  EXPECT_EQ(answer.substr(0, head.size()), head);
  // Without this check, a short answer would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(answer.size(), head.size() + tail.size());
  EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail);
}

TEST_F(Accept, WritesExactly101AndHandsOverAWorkingConnection) {
  AcceptResult result = accept([](const HeaderList&) { return true; });
  ASSERT_TRUE(result.Conn) << result.Error;
  EXPECT_EQ(Writer.Status, 0);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // Takes exactly the length of the expected answer, leaving whatever follows for the frame reads.
  EXPECT_EQ(receive(answer.size()), answer);
  // Stored in the fixture so that read() works on it and TearDown closes it.
  Conn = result.Conn;
  EXPECT_EQ(Conn->role(), Role::Server);
  send(frame(true, 0x1, "after upgrade", true));
  ReadResult r = read();
  ASSERT_TRUE(r.isMessage());
  EXPECT_EQ(r.Data, "after upgrade");
}

}  // namespace
}  // namespace engine::ws
