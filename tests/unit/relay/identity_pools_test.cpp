#include "relay/identity_pools.hpp"

#include "relay/transport.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

class IdentityPoolsTest : public ::testing::Test {
 protected:
  /// The transport for `key`, made with the test's settings when it is not kept.
  std::shared_ptr<Transport> acquire(IdentityPools& pools, const std::string& key) {
    return pools.acquire(key, [this] {
      ++Made;
      return std::make_shared<Transport>(Ioc.get_executor(), TransportSettings{});
    });
  }

  boost::asio::io_context Ioc;
  int Made = 0;
};

TEST_F(IdentityPoolsTest, OneTransportPerKeyUntilTheLeastRecentlyUsedIdleOneIsClosed) {
  IdentityPools pools(2);
  std::weak_ptr<Transport> a = acquire(pools, "a");
  std::weak_ptr<Transport> b = acquire(pools, "b");
  EXPECT_EQ(acquire(pools, "a"), a.lock());  // "a" is now the most recently used
  EXPECT_EQ(Made, 2);
  EXPECT_EQ(pools.size(), 2u);

  std::weak_ptr<Transport> c = acquire(pools, "c");
  EXPECT_EQ(pools.size(), 2u);
  EXPECT_TRUE(b.expired());  // closed at once: its pool was never made
  EXPECT_FALSE(a.expired());
  EXPECT_FALSE(c.expired());
  EXPECT_NE(acquire(pools, "b"), nullptr);
  EXPECT_EQ(Made, 4);
}

TEST_F(IdentityPoolsTest, ABusyTransportIsNeverClosed) {
  IdentityPools pools(1);
  std::shared_ptr<Transport> held = acquire(pools, "a");
  std::weak_ptr<Transport> b = acquire(pools, "b");
  EXPECT_EQ(pools.size(), 2u);  // over the limit while "a" is in use
  std::weak_ptr<Transport> c = acquire(pools, "c");
  EXPECT_TRUE(b.expired());  // idle, and used less recently than the busy "a"
  EXPECT_EQ(pools.size(), 2u);
  // Back to the limit once fewer are busy.
  EXPECT_EQ(acquire(pools, "a"), held);
  EXPECT_TRUE(c.expired());
  EXPECT_EQ(pools.size(), 1u);
  EXPECT_EQ(Made, 3);
}

TEST_F(IdentityPoolsTest, AMadePoolIsClosedOnItsStrand) {
  IdentityPools pools(1);
  std::weak_ptr<Transport> a;
  {
    std::shared_ptr<Transport> transport = acquire(pools, "a");
    transport->pool();
    a = transport;
  }
  acquire(pools, "b");
  EXPECT_FALSE(a.expired());  // its closing waits on the pool's strand
  Ioc.poll();
  EXPECT_TRUE(a.expired());
}

TEST_F(IdentityPoolsTest, ShutdownClosesEveryPoolAndKeepsNoneAfter) {
  IdentityPools pools(1);
  acquire(pools, "a")->pool();
  acquire(pools, "b")->pool();  // "a" is closing, posted to its strand
  pools.shutdown();
  EXPECT_EQ(pools.size(), 0u);
  std::shared_ptr<Transport> late = acquire(pools, "c");
  EXPECT_NE(acquire(pools, "c"), late);
  EXPECT_EQ(pools.size(), 0u);
  Ioc.poll();  // the posted closing finds its pool shut down already
}

TEST(TransportForIdentity, OneTransportPerIdentityWithTheTransportsOwnSettings) {
  boost::asio::io_context ioc;
  TransportSettings settings;
  settings.SkipVerify = true;
  settings.CAFile = "/roots.pem";
  Transport insecure(ioc.get_executor(), settings);
  TlsIdentity internal = readTlsMaterial({.ServerName = "api.internal"}).Identity;
  TlsIdentity other = readTlsMaterial({.ServerName = "api.other"}).Identity;

  std::shared_ptr<Transport> first = insecure.forIdentity(internal);
  EXPECT_EQ(insecure.forIdentity(internal), first);
  EXPECT_NE(insecure.forIdentity(other), first);
  ASSERT_NE(first->settings().Identity, nullptr);
  EXPECT_EQ(first->settings().Identity->Material.ServerName, "api.internal");
  EXPECT_TRUE(first->settings().SkipVerify);
  EXPECT_EQ(first->settings().CAFile, "/roots.pem");
  TransferOptions options = first->transferOptions(std::nullopt, 0);
  EXPECT_EQ(options.Identity, first->settings().Identity);
  EXPECT_TRUE(options.SkipVerify);
  // The parent's own transfers carry no identity.
  EXPECT_EQ(insecure.transferOptions(std::nullopt, 0).Identity, nullptr);
}

TEST(TransportForIdentity, ChosenByVerificationAndIdentity) {
  boost::asio::io_context ioc;
  auto shared = std::make_shared<Transport>(ioc.get_executor(), TransportSettings{});
  TransportSettings skip;
  skip.SkipVerify = true;
  auto insecure = std::make_shared<Transport>(ioc.get_executor(), skip);
  TlsIdentity named = readTlsMaterial({.ServerName = "api.internal"}).Identity;

  EXPECT_EQ(chooseTransport(false, std::nullopt, shared, insecure), shared);
  EXPECT_EQ(chooseTransport(true, std::nullopt, shared, insecure), insecure);
  auto verified = chooseTransport(false, named, shared, insecure);
  auto unverified = chooseTransport(true, named, shared, insecure);
  EXPECT_NE(verified, unverified);
  EXPECT_EQ(chooseTransport(false, named, shared, insecure), verified);
  EXPECT_FALSE(verified->settings().SkipVerify);
  EXPECT_TRUE(unverified->settings().SkipVerify);
}

}  // namespace
}  // namespace engine
