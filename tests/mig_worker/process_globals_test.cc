#include "mig_worker/process_globals.h"

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "mig_worker/credentials.h"

namespace fl::mig_worker {
namespace {

TEST(ConcurrencySlotsTest, BoundsHoldersAndWakesAWaiter) {
  ConcurrencySlots slots(2);
  EXPECT_TRUE(slots.TryAcquire());
  slots.Acquire();
  EXPECT_EQ(slots.Len(), 2);
  EXPECT_FALSE(slots.TryAcquire());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    slots.Acquire();
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  slots.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(slots.Len(), 2);
  slots.Release();
  slots.Release();
  slots.Release();  // one too many: ignored
  EXPECT_EQ(slots.Len(), 0);
}

TEST(StaticVarTest, InitCopiesSettingsAndFindsAnAddress) {
  Configure cfg;
  cfg.Worker.MaxConcurrency = 3;
  cfg.Worker.MaxRetry = 4;
  cfg.Migration.MultiMaxConcurrency = 5;
  cfg.Migration.BlockSize = 8 << 20;
  cfg.Http.ConnectTimeout = 1500;
  cfg.Worker.MaxBandWidth = 13107200;  // bytes, as validation leaves it
  cfg.Worker.RsaPrivateKeyFile = "/nonexistent/transfer_key.pem";
  StaticVarInit(cfg);
  // The byte budget, then the part buffers it caps, then the key.
  ASSERT_NE(DefaultFlowControl(), nullptr);
  EXPECT_EQ(DefaultFlowControl()->totalBandWidth(), 13107200);
  EXPECT_EQ(DefaultFlowControl()->availableBandWidth(), 13107200);
  EXPECT_EQ(DefaultFlowControl()->maxMultiSize(), int64_t{5} * (8 << 20));
  ASSERT_NE(PartBufferPool(), nullptr);
  EXPECT_EQ(PartBufferPool()->block_size(), size_t{8} << 20);
  EXPECT_EQ(PartBufferPool()->max_blocks(), 2u);  // 12.5 MiB budget: two whole blocks
  ASSERT_NE(DefaultTransferKey(), nullptr);
  EXPECT_EQ(DefaultTransferKey()->status().message(), "private key error!");
  ASSERT_NE(HttpClient(), nullptr);
  const qmx::http::ClientOptions& plain = HttpClient()->options();
  EXPECT_EQ(plain.limits.connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(plain.reuse_connections);
  EXPECT_TRUE(plain.follow_redirects);
  EXPECT_EQ(plain.max_redirects, 10);
  EXPECT_EQ(plain.overall_timeout.count(), 0);
  ASSERT_NE(MaxConcurrencyCh(), nullptr);
  EXPECT_EQ(MaxConcurrencyCh()->Cap(), 3);
  EXPECT_EQ(MaxRetry, 4);
  EXPECT_EQ(MultiMaxConcurrency, 5);
  EXPECT_EQ(BlockSize, 8 << 20);
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, ClientLocalIP().c_str(), &a), 1) << ClientLocalIP();
  EXPECT_NE(ntohl(a.s_addr) >> 24, 127u);  // never a loopback address
}

}  // namespace
}  // namespace fl::mig_worker
