/*
 * Traces a socket back to the process that holds it. The first test chains two lookups on a real
 * loopback connection: the endpoints give an inode, and the inode gives a process, which must be
 * this one. The second test describes a process by its id alone, once for a live process and once
 * for an id without one.
 */
#include "watch/socket_process.hpp"

#include "watch/peer_owner.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

namespace asio = boost::asio;

TEST(SocketOwner, FindsTheProcessHoldingASocketAndNoneForUnknownInodes) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  const PeerOwner owner = lookupPeerOwner(accepted.remote_endpoint(), accepted.local_endpoint());
  ASSERT_TRUE(owner.Uid) << owner.Error;
  ASSERT_NE(owner.Inode, 0u);
  struct stat clientInfo {};
  // For a socket descriptor, fstat reports the socket's inode, which gives an independent value to
  // compare with the lookup.
  ASSERT_EQ(::fstat(client.native_handle(), &clientInfo), 0);
  EXPECT_EQ(owner.Inode, clientInfo.st_ino);  // the peer's socket, not the accepted one

  const SocketOwnerSearch found = findSocketOwner(owner.Inode, engineUid());
  ASSERT_TRUE(found.Owner) << found.Error;
  EXPECT_EQ(found.Owner->Pid, ::getpid());
  EXPECT_TRUE(found.Owner->Executable.has_value());
  EXPECT_NE(found.Owner->ExecutableName, "");

  // Inode 0 gets its own message, distinct from that of a search without a match.
  const SocketOwnerSearch closing = findSocketOwner(0, engineUid());
  EXPECT_FALSE(closing.Owner);
  EXPECT_EQ(closing.Error, "the socket has no inode (it is being closed)");
  // An inode that no process holds is not found.
  const SocketOwnerSearch nobody = findSocketOwner(0xFFFFFFF0u, engineUid());
  EXPECT_FALSE(nobody.Owner);
  EXPECT_EQ(nobody.Error, "no process of the engine's user holds socket inode 4294967280");
}

TEST(SocketOwner, ProcessImageOfThisProcessNamesItsProgram) {
  const ProcessImage self = processImage(::getpid());
  EXPECT_EQ(self.Pid, ::getpid());
  // Tied to the name of the test binary: renaming that build target breaks this check.
  EXPECT_EQ(self.ExecutableName, "watch_unit_tests");
  struct stat info {};
  // stat follows the link, so this is the inode of the program file itself.
  ASSERT_EQ(::stat("/proc/self/exe", &info), 0);
  ASSERT_TRUE(self.Executable);
  EXPECT_EQ(self.Executable->Inode, static_cast<std::uint64_t>(info.st_ino));
  // 0x3FFFFFFF is 1073741823, above the highest process id Linux hands out, so no process can have
  // it.
  const ProcessImage gone = processImage(0x3FFFFFFF);
  EXPECT_FALSE(gone.Executable);
  EXPECT_EQ(gone.ExecutableName, "");
}

}  // namespace
}  // namespace engine
