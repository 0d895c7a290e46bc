// The worker's transfer runners and lease renewal thread, with real
// threads: the runner bound, runners kept across jobs, queued jobs started
// when a runner frees, a throwing job; renewals an interval after the
// lease began and then after the previous one ended, leases renewed side
// by side, and a stop that waits for the renewal in flight.
#include "mig_worker/migration_worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fl::mig_worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Jobs wait here until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, peak = 0;
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    peak = std::max(peak, ++inside);
    cv.notify_all();
    cv.wait(l, [this] { return open; });
    --inside;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return inside >= n; });
  }
};

TEST(TransferRunnersTest, BoundedKeptRunnersTakeQueuedJobs) {
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  {
    TransferRunners runners(3);
    auto job = [&](int i, bool wait) {
      return [&, i, wait] {
        if (wait) gate.Pass();
        {
          std::lock_guard<std::mutex> l(mu);
          ids.insert(std::this_thread::get_id());
        }
        ++done;
        if (i == 5) throw std::runtime_error("job five fails");
      };
    };
    // Five blocking jobs on three runners: two wait in the queue.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runners.Submit(job(i, true)).ok());
    ASSERT_TRUE(gate.WaitInside(3));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runners.Threads(), 3u);
    {
      std::lock_guard<std::mutex> l(gate.mu);
      EXPECT_EQ(gate.inside, 3);
    }
    gate.Open();
    // Later jobs (one throws) reuse the same runners.
    for (int i = 5; i < 40; ++i) ASSERT_TRUE(runners.Submit(job(i, false)).ok());
    for (int i = 0; i < 500 && done.load() < 40; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runners.Threads(), 3u);
    // The destructor runs what is still queued.
    ASSERT_TRUE(runners.Submit(job(40, false)).ok());
  }
  EXPECT_EQ(done.load(), 41);
  EXPECT_EQ(gate.peak, 3);
  EXPECT_LE(ids.size(), 3u);
}

// Renewal times per lease id, with an optional hold on one id's renewals.
struct Renewals {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Clock::time_point>> at;
  std::map<std::string, std::vector<Clock::time_point>> ended;
  std::string hold_id;
  bool held = false, release = false;

  void Renew(const std::string& id) {
    std::unique_lock<std::mutex> l(mu);
    at[id].push_back(Clock::now());
    cv.notify_all();
    if (id == hold_id) {
      held = true;
      cv.notify_all();
      cv.wait(l, [this] { return release; });
    }
    ended[id].push_back(Clock::now());
  }
  size_t Count(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    return at[id].size();
  }
  bool WaitCount(const std::string& id, size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return at[id].size() >= n; });
  }
};

// A lease is first renewed one interval after it began (the fetch), then an
// interval after each renewal ended; one that ends sooner is never renewed;
// Signal tells when the lease last began, moved only by accepted renewals.
TEST(LeaseRenewerTest, RenewsAnIntervalAfterTheLeaseBeganThenAfterEachRenewalEnded) {
  Renewals r;
  const auto interval = 30ms;
  // The task server refuses every renewal of "b".
  LeaseRenewer renewer(interval, [&](const std::string& id, uint32_t) {
    r.Renew(id);
    return id != "b";
  });
  const auto added = Clock::now();
  auto short_lived = renewer.Add("short", 3, added);
  ASSERT_TRUE(short_lived.ok());
  auto a = renewer.Add("a", 1, added);
  ASSERT_TRUE(a.ok());
  // Fetched earlier, so due earlier.
  auto b = renewer.Add("b", 2, added - 20ms);
  ASSERT_TRUE(b.ok());
  renewer.Finish(*short_lived);
  ASSERT_TRUE(r.WaitCount("a", 4));
  ASSERT_TRUE(r.WaitCount("b", 4));
  const auto a_began = renewer.Signal(*a);
  EXPECT_EQ(renewer.Signal(*b), added - 20ms);
  renewer.Finish(*b);
  const size_t a_count = r.Count("a"), b_count = r.Count("b");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Count("a"), a_count);  // stopped leases are not renewed again
  EXPECT_EQ(r.Count("b"), b_count);
  EXPECT_EQ(r.Count("short"), 0u);
  EXPECT_EQ(renewer.Leases(), 1u);  // "a" is stopped, not finished
  renewer.Finish(*a);
  EXPECT_EQ(renewer.Leases(), 0u);

  std::lock_guard<std::mutex> l(r.mu);
  EXPECT_GE(r.at["a"][0] - added, interval);
  EXPECT_GE(r.at["b"][0] - (added - 20ms), interval);
  EXPECT_LT(r.at["b"][0], r.at["a"][0]);
  for (const char* id : {"a", "b"}) {
    for (size_t i = 1; i < r.at[id].size(); ++i) {
      EXPECT_GE(r.at[id][i] - r.ended[id][i - 1], interval) << id << " renewal " << i;
    }
  }
  // The lease of "a" began again when its latest accepted renewal was sent.
  EXPECT_GT(a_began, r.at["a"][a_count - 2]);
  EXPECT_LE(a_began, r.at["a"][a_count - 1]);
}

TEST(LeaseRenewerTest, FinishWaitsForTheRenewalInFlight) {
  Renewals r;
  r.hold_id = "slow";
  LeaseRenewer renewer(1h, [&](const std::string& id, uint32_t) {
    r.Renew(id);
    return true;
  });
  // Leased an hour ago: due at once.
  auto slow = renewer.Add("slow", 7, Clock::now() - 1h);
  ASSERT_TRUE(slow.ok());
  {
    std::unique_lock<std::mutex> l(r.mu);
    ASSERT_TRUE(r.cv.wait_for(l, 10s, [&] { return r.held; }));
  }
  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    renewer.Finish(*slow);
    finished = true;
  });
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(finished.load());  // the renewal call has not returned yet
  {
    std::lock_guard<std::mutex> l(r.mu);
    r.release = true;
    r.cv.notify_all();
  }
  finisher.join();
  EXPECT_EQ(r.Count("slow"), 1u);
  EXPECT_EQ(renewer.Leases(), 0u);
  // Finishing a lease twice, or one never added, is harmless.
  renewer.Finish(*slow);
  renewer.Signal(12345);
}

}  // namespace
}  // namespace fl::mig_worker
