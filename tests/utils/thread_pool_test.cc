// ThreadPool: every piece runs once with the width held, threads kept from
// batch to batch, a throwing piece caught, and batches that complete when
// threads cannot be started (an injected starter, and the system refusing
// thread stacks in a child process).
#include "utils/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fl {
namespace {

// Runs `n` pieces of width `width`, recording how often each ran, the most
// that ran at once and the threads they ran on.
struct Tally {
  explicit Tally(size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::set<std::thread::id> threads;

  std::function<void(size_t)> Piece() {
    return [this](size_t i) {
      const int in = ++now;
      int seen = most.load();
      while (in > seen && !most.compare_exchange_weak(seen, in)) {
      }
      {
        std::lock_guard<std::mutex> l(mu);
        threads.insert(std::this_thread::get_id());
      }
      std::this_thread::yield();
      ++runs[i];
      --now;
    };
  }
  bool EachOnce() const {
    for (const auto& r : runs) {
      if (r.load() != 1) return false;
    }
    return true;
  }
};

TEST(ThreadPoolTest, RunsEachPieceOnceWithinTheWidthOnKeptThreads) {
  std::atomic<int> starts{0};
  ThreadPool pool(8, [&](std::function<void()> fn) {
    ++starts;
    return StartThread(std::move(fn));
  });
  int batches = 0;
  for (size_t width : {1u, 3u, 8u}) {
    for (int batch = 0; batch < 5; ++batch, ++batches) {
      Tally t(200);
      ASSERT_TRUE(pool.ParallelFor(200, width, t.Piece()).ok());
      EXPECT_TRUE(t.EachOnce()) << "width " << width;
      EXPECT_LE(t.most.load(), static_cast<int>(width));
      if (width == 1) {
        EXPECT_EQ(t.threads.size(), 1u);  // the caller alone
      }
    }
  }
  // Threads are made when first needed and kept: far fewer starts than
  // batches, and every thread started is still there.
  EXPECT_GE(starts.load(), 1);
  EXPECT_LE(starts.load(), 8);
  EXPECT_LT(starts.load(), batches);
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(starts.load()));
  EXPECT_TRUE(pool.ParallelFor(0, 4, [](size_t) { FAIL() << "no piece expected"; }).ok());
}

TEST(ThreadPoolTest, ThrowingPieceFailsTheBatchOnly) {
  ThreadPool pool(3);
  Tally t(50);
  auto counted = t.Piece();
  Status st = pool.ParallelFor(50, 4, [&](size_t i) {
    counted(i);
    if (i == 7) throw std::runtime_error("disk on fire");
    if (i == 9) throw 42;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.ToString().find("disk on fire"), std::string::npos) << st.ToString();
  EXPECT_TRUE(t.EachOnce());
  // The pool goes on working.
  Tally again(20);
  EXPECT_TRUE(pool.ParallelFor(20, 4, again.Piece()).ok());
  EXPECT_TRUE(again.EachOnce());
}

TEST(ThreadPoolTest, RunsWithTheThreadsItCouldStart) {
  struct Case {
    int allowed;            // starts that succeed before every later one fails
    size_t expect_threads;  // threads the pool ends with
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}}) {
    std::atomic<int> started{0};
    std::vector<Status> failures;
    ThreadStarter starter = [&](std::function<void()> fn) -> Result<std::thread> {
      if (started.load() >= c.allowed) {
        return Status::Error(ErrorCode::kResourceExhausted, "cannot start a thread: refused");
      }
      ++started;
      return StartThread(std::move(fn));
    };
    ThreadPool pool(4, starter, [&](const Status& st) { failures.push_back(st); });
    for (int batch = 0; batch < 3; ++batch) {
      Tally t(100);
      ASSERT_TRUE(pool.ParallelFor(100, 4, t.Piece()).ok());
      EXPECT_TRUE(t.EachOnce()) << "allowed " << c.allowed;
      EXPECT_LE(t.threads.size(), c.expect_threads + 1);
      if (c.allowed == 0) {
        EXPECT_EQ(*t.threads.begin(), std::this_thread::get_id());
      }
    }
    EXPECT_EQ(pool.Threads(), c.expect_threads);
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].ToString().find("refused"), std::string::npos);
  }
}

// Bytes of address space the process maps now.
long MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

TEST(ThreadPoolTest, SystemRefusingThreadsDoesNotEndTheProcess) {
  // In a child whose address space has no room for another thread stack,
  // pthread_create fails with EAGAIN: the batch must still run every piece
  // on the caller, where a bare std::thread would end the process.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> failures{0};
    ThreadPool refused(4, StartThread, [&](const Status&) { ++failures; });
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(MappedBytes() + (256 << 10));
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    // Threads are started and held until one is refused: they take the
    // room left and any stacks cached from earlier threads, so the limit
    // really refuses threads (a bare std::thread throws here).
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> held;
    for (;;) {
      try {
        held.emplace_back([&] {
          std::unique_lock<std::mutex> l(m);
          cv.wait(l, [&] { return go; });
        });
      } catch (const std::system_error&) {
        break;
      }
      if (held.size() > 64) _exit(8);
    }
    std::vector<int> runs(64, 0);
    Status st = refused.ParallelFor(runs.size(), 4, [&](size_t i) { ++runs[i]; });
    {
      std::lock_guard<std::mutex> l(m);
      go = true;
    }
    cv.notify_all();
    for (std::thread& t : held) t.join();
    if (!st.ok()) _exit(4);
    for (int r : runs) {
      if (r != 1) _exit(5);
    }
    if (failures.load() == 0) _exit(6);
    _exit(refused.Threads() == 0 ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fl
