/*
 * Checks that the user owning the far end of a loopback TCP connection can be found from the
 * connection's two endpoints. LoopbackPair builds a real connection inside the test process, so
 * the expected owner is the process's own user. The failing cases start from such a live pair and
 * alter one endpoint, so that the combination names no connection.
 */
#include "watch/peer_owner.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One loopback connection made in this process: the test is both the peer and the engine side.
struct LoopbackPair {
  // Declared before the sockets, because they are constructed on it and have to be destroyed
  // before it.
  asio::io_context Io;
  tcp::socket Client{Io};
  tcp::socket Accepted{Io};
  boost::system::error_code Error;

  // Each step runs only while Error is clear, so the first failure is the one kept for the test to
  // report. Port 0 lets the system pick a free port, which the connect then reads back from the
  // acceptor.
  explicit LoopbackPair(const char* listenAddress, const char* connectAddress) {
    tcp::acceptor acceptor(Io);
    const tcp::endpoint listenAt(asio::ip::make_address(listenAddress), 0);
    acceptor.open(listenAt.protocol(), Error);
    if (!Error && listenAt.address().is_v6()) {
      // Lets a "::" listener take IPv4 connections too; the option has to be set before the bind.
      acceptor.set_option(asio::ip::v6_only(false), Error);
    }
    if (!Error) {
      acceptor.bind(listenAt, Error);
    }
    if (!Error) {
      acceptor.listen(1, Error);
    }
    if (!Error) {
      // Connecting before the accept does not block for good: the kernel completes the connection
      // into the listen queue, and the accept below picks it up.
      Client.connect(
          tcp::endpoint(asio::ip::make_address(connectAddress), acceptor.local_endpoint().port()),
          Error);
    }
    if (!Error) {
      acceptor.accept(Accepted, Error);
    }
  }
};

TEST(PeerOwner, FindsTheOwnerOfLoopbackPeersOfEveryFamily) {
  struct Case {
    const char* Listen;
    const char* Connect;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "127.0.0.1"},  // a dual-stack listener sees an IPv4-mapped peer
  };
  for (const auto& c : cases) {
    LoopbackPair pair(c.Listen, c.Connect);
    if (pair.Error) {
      // The skip leaves the whole test, not just this row, so a machine without IPv6 stops at the
      // second row after the first was checked.
      GTEST_SKIP() << c.Listen << " is not available here: " << pair.Error.message();
    }
    const PeerOwner owner =
        lookupPeerOwner(pair.Accepted.remote_endpoint(), pair.Accepted.local_endpoint());
    ASSERT_TRUE(owner.Uid.has_value()) << c.Listen << ": " << owner.Error;
    EXPECT_EQ(*owner.Uid, engineUid()) << c.Listen;
  }
}

TEST(PeerOwner, FailsWhenNoSuchConnectionExists) {
  LoopbackPair pair("127.0.0.1", "127.0.0.1");
  ASSERT_FALSE(pair.Error) << pair.Error.message();
  const tcp::endpoint peer = pair.Accepted.remote_endpoint();
  const tcp::endpoint local = pair.Accepted.local_endpoint();
  // The same peer port towards another local port is nobody's connection.
  const tcp::endpoint otherLocal(local.address(),
                                 static_cast<unsigned short>(local.port() == 1 ? 2 : 1));
  // The other local port is 1, or 2 if the real one is 1, so it differs from the real port in
  // either case.
  PeerOwner owner = lookupPeerOwner(peer, otherLocal);
  EXPECT_FALSE(owner.Uid.has_value());
  EXPECT_NE(owner.Error, "");

  // Mixed families cannot name one connection.
  owner = lookupPeerOwner(tcp::endpoint(asio::ip::make_address("::1"), peer.port()), local);
  EXPECT_FALSE(owner.Uid.has_value());
  EXPECT_NE(owner.Error, "");
}

}  // namespace
}  // namespace engine
