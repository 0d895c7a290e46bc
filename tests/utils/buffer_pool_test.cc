// BufferPool: blocks reused without being cleared, the cap held under real
// concurrent use, waiting at the cap, TryAcquire, Close, and blocks that
// outlive their pool.
#include "utils/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace fl {
namespace {

std::unique_ptr<BufferPool> MakePool(size_t block, uint64_t cap) {
  Result<std::unique_ptr<BufferPool>> p = BufferPool::Create(block, cap);
  EXPECT_TRUE(p.ok()) << p.status().ToString();
  return p.ok() ? std::move(p).value() : nullptr;
}

TEST(BufferPoolTest, RefusesBadSizes) {
  EXPECT_TRUE(BufferPool::Create(0, 1 << 20).status().IsCode(ErrorCode::kInvalidArgument));
  EXPECT_TRUE(BufferPool::Create(4096, 4095).status().IsCode(ErrorCode::kInvalidArgument));
  // The capacity is rounded down to whole blocks.
  auto pool = MakePool(4096, 3 * 4096 + 4095);
  EXPECT_EQ(pool->max_blocks(), 3u);
}

TEST(BufferPoolTest, ReturnedBlockIsReusedAsLeft) {
  auto pool = MakePool(1 << 16, 4 << 16);
  char* first = nullptr;
  {
    Result<PooledBuffer> b = pool->Acquire();
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->size(), size_t{1} << 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % 4096, 0u);
    std::memset(b->data(), 'q', b->size());
    first = b->data();
  }
  EXPECT_EQ(pool->blocks_in_use(), 0u);
  Result<PooledBuffer> again = pool->Acquire();
  ASSERT_TRUE(again.ok());
  // The same block, not cleared: nothing is zero-filled on reuse.
  EXPECT_EQ(again->data(), first);
  EXPECT_EQ(again->data()[0], 'q');
  EXPECT_EQ(again->data()[again->size() - 1], 'q');
  EXPECT_EQ(pool->allocated_blocks(), 1u);

  // Moving hands the block on; only the last holder gives it back.
  PooledBuffer moved = std::move(again).value();
  EXPECT_EQ(pool->blocks_in_use(), 1u);
  PooledBuffer other;
  other = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(pool->blocks_in_use(), 1u);
  other.Reset();
  EXPECT_EQ(pool->blocks_in_use(), 0u);
}

// Many threads taking and returning blocks: never more than the cap out or
// allocated, and every block held by exactly one thread at a time.
TEST(BufferPoolTest, CapHoldsUnderConcurrentUse) {
  constexpr size_t kBlocks = 3;
  constexpr size_t kBlock = 4096;
  auto pool = MakePool(kBlock, kBlocks * kBlock);
  std::atomic<int> out{0};
  std::atomic<int> max_out{0};
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        Result<PooledBuffer> b = pool->Acquire();
        if (!b.ok()) {
          clashes++;
          return;
        }
        int now = ++out;
        int seen = max_out.load();
        while (now > seen && !max_out.compare_exchange_weak(seen, now)) {
        }
        std::memset(b->data(), 'a' + t, kBlock);
        std::this_thread::yield();
        // Nobody else wrote into the block while this thread held it.
        for (size_t k = 0; k < kBlock; k += 512) {
          if (b->data()[k] != 'a' + t) clashes++;
        }
        --out;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(max_out.load(), static_cast<int>(kBlocks));
  EXPECT_LE(pool->allocated_blocks(), kBlocks);
  EXPECT_EQ(pool->blocks_in_use(), 0u);
}

TEST(BufferPoolTest, AtTheCapTryFailsAndAcquireWaitsForAReturn) {
  auto pool = MakePool(4096, 2 * 4096);
  Result<PooledBuffer> a = pool->Acquire();
  Result<PooledBuffer> b = pool->Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  Result<PooledBuffer> none = pool->TryAcquire();
  EXPECT_TRUE(none.status().IsCode(ErrorCode::kResourceExhausted)) << none.status().ToString();

  char* returned = a->data();
  std::atomic<bool> got{false};
  char* got_block = nullptr;
  std::thread waiter([&] {
    Result<PooledBuffer> c = pool->Acquire();
    if (c.ok()) got_block = c->data();
    got = c.ok();
  });
  // The waiter cannot finish before a block comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  a->Reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(got_block, returned);
  EXPECT_EQ(pool->allocated_blocks(), 2u);
}

TEST(BufferPoolTest, CloseWakesWaitersAndBlocksOutliveThePool) {
  auto pool = MakePool(4096, 4096);
  Result<PooledBuffer> held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  Status waited;
  std::thread waiter([&] { waited = pool->Acquire().status(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool->Close();
  waiter.join();
  EXPECT_TRUE(waited.IsCode(ErrorCode::kShutdown)) << waited.ToString();
  EXPECT_TRUE(pool->TryAcquire().status().IsCode(ErrorCode::kShutdown));

  // The block stays usable after the pool object is gone and is freed when
  // it is given back (AddressSanitizer checks both).
  pool.reset();
  std::memset(held->data(), 'z', held->size());
  held->Reset();
}

}  // namespace
}  // namespace fl
