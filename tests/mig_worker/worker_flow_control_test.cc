// The worker's byte budget: claim sizes, waiting while short, release,
// resizing by reload, and its share of the part-buffer cap.
#include "mig_worker/worker_flow_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mig_worker/process_globals.h"

namespace fl::mig_worker {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBudget = 13107200;      // 100 Mbit/s
constexpr int64_t kMaxMulti = 83886080;    // 8 MiB x 10
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(WorkerFlowControlTest, ClaimSizes) {
  struct Case {
    int64_t total, size, want;
  } cases[] = {
      {kBudget, -1, 0},              // unknown size claims nothing
      {kBudget, 1048576, 1048576},   // small object: its size
      {kBudget, kGiB, kBudget},      // above the budget, nothing else claimed: all of it
      {200000000, kGiB, kMaxMulti},  // capped at the most one transfer holds
      {0, kGiB, 0},                  // budget 0 limits nothing
      {0, 5, 0},
      {kBudget, 0, 0},
  };
  for (const Case& c : cases) {
    FlowControl f(c.total, kMaxMulti, 1ms);
    EXPECT_EQ(f.Check(c.size), c.want) << c.total << " " << c.size;
    EXPECT_EQ(f.availableBandWidth(), c.total - c.want);
    f.Reset(c.want);
    EXPECT_EQ(f.availableBandWidth(), c.total);
  }
}

// Starts a claim on another thread; done() tells whether it got through.
struct PendingClaim {
  PendingClaim(FlowControl& f, int64_t size)
      : thread([&f, size, this] {
          got = f.Check(size);
          done = true;
        }) {}
  ~PendingClaim() { thread.join(); }
  std::atomic<bool> done{false};
  std::atomic<int64_t> got{-1};
  std::thread thread;
};

template <typename P>
bool WaitFor(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(WorkerFlowControlTest, LargeClaimWaitsWhileAnyOtherIsHeldThenTakesAll) {
  FlowControl f(kBudget, kMaxMulti, 5ms);
  const int64_t small = f.Check(1048576);
  ASSERT_EQ(small, 1048576);
  PendingClaim big(f, kGiB);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(big.done);
  f.Reset(small);
  ASSERT_TRUE(WaitFor([&] { return big.done.load(); }));
  EXPECT_EQ(big.got, kBudget);
  EXPECT_EQ(f.availableBandWidth(), 0);
  // Everything is claimed: even a small object waits now.
  PendingClaim next(f, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(next.done);
  f.Reset(kBudget);
  ASSERT_TRUE(WaitFor([&] { return next.done.load(); }));
  EXPECT_EQ(next.got, 1);
}

TEST(WorkerFlowControlTest, LoweredTotalGoesNegativeAndClaimsWaitUntilItRecovers) {
  FlowControl f(kBudget, kMaxMulti, 5ms);
  const int64_t a = f.Check(8 << 20);
  ASSERT_TRUE(f.setTotalQuota(kBudget).ok());  // unchanged
  ASSERT_TRUE(f.setTotalQuota(4 << 20).ok());
  EXPECT_EQ(f.totalBandWidth(), 4 << 20);
  EXPECT_EQ(f.availableBandWidth(), (4 << 20) - (8 << 20));
  PendingClaim c(f, 2 << 20);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c.done);
  f.Reset(a);
  ASSERT_TRUE(WaitFor([&] { return c.done.load(); }));
  EXPECT_EQ(c.got, 2 << 20);
  EXPECT_EQ(f.availableBandWidth(), 2 << 20);
  // Raising the total frees the difference at once.
  ASSERT_TRUE(f.setTotalQuota(10 << 20).ok());
  EXPECT_EQ(f.availableBandWidth(), 8 << 20);
}

TEST(WorkerFlowControlTest, ManyThreadsNeverOverclaim) {
  FlowControl f(10 << 20, 4 << 20, 1ms);
  std::atomic<int64_t> held{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        int64_t got = f.Check((i % 3 + 1) << 20);
        int64_t now = held += got;
        int64_t p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(200us);
        held -= got;
        f.Reset(got);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 10 << 20);
  EXPECT_EQ(f.availableBandWidth(), 10 << 20);
}

TEST(WorkerFlowControlTest, MaxMultiSizeAndPartBufferCapacity) {
  EXPECT_EQ(MaxMultiSize(8 << 20, 10), kMaxMulti);
  EXPECT_EQ(MaxMultiSize(INT64_MAX / 2, 3), INT64_MAX);
  EXPECT_EQ(MaxMultiSize(0, 3), 0);

  const int64_t block = 8 << 20;
  struct Case {
    int64_t conc, multi, budget;
    uint64_t want;
  } cases[] = {
      {16, 4, 0, 64ull * block},                // no budget: every running part
      {16, 4, 13107200, 2ull * block},          // 12.5 MiB budget: two whole blocks
      {16, 4, block * 4, 4ull * block},         // exact multiple
      {16, 4, 1, 1ull * block},                 // tiny budget: still one block
      {2, 2, int64_t{1} << 40, 4ull * block},   // budget above the running parts
      {0, 0, 0, 1ull * block},                  // counts below 1 act as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PartBufferCapacity(block, c.conc, c.multi, c.budget), c.want)
        << c.conc << " " << c.multi << " " << c.budget;
  }
  EXPECT_EQ(PartBufferCapacity(0, 4, 4, 0), 0u);
  const uint64_t huge = PartBufferCapacity(INT64_MAX / 4, INT64_MAX, INT64_MAX, 0);
  EXPECT_EQ(huge % static_cast<uint64_t>(INT64_MAX / 4), 0u);
}

}  // namespace
}  // namespace fl::mig_worker
