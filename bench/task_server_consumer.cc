// task_server_consumer: a worker stand-in for the dispatch and quota
// benchmarks (scripts/bench-dispatch). It leases transfers from an agent's
// task server over the real RPC protocol as fast as it can and reports each
// one at once as done, so the agent's dispatch and admission quotas are the
// only limits left. It samples the agent's resident memory while it runs
// and prints one line of figures:
//
//   leased=N first_s=.. last_s=.. rate=../s window_s=W skip_s=S
//   window_leased=M window_rate=../s window_bytes_rate=..B/s
//   head_rate=../s head_bytes_rate=..B/s rss_max_mib=.. rss_end_mib=..
//
// rate is over the whole run (first to last lease); the window figures
// count the leases of the W seconds (--window) that begin S seconds after
// the first lease (--skip, default 0: a quota window open before the first
// offer admits its unused seconds at once, which a skip leaves out); the
// head figures count the W seconds from the first lease.
//
//   task_server_consumer --addr 127.0.0.1:PORT --token T [--threads 4]
//       [--batch 100] [--expect N] [--window 60] [--skip 0] [--timeout 600]
//       [--agent-pid PID]
// Stops when --expect transfers were leased, when the window has passed
// (with --window), or at --timeout seconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/client.h"
#include "common/task_service.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string addr;
  std::string token;
  int threads = 4;
  int64_t batch = 100;
  int64_t expect = 0;
  double window_s = 0;
  double skip_s = 0;
  double timeout_s = 600;
  long agent_pid = 0;
};

long RssKiB(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Leases of the run, with their times, shared by the consumer threads.
class Tally {
 public:
  explicit Tally(Clock::time_point start) : start_(start) {}
  void Add(size_t n, int64_t bytes) {
    const double t = std::chrono::duration<double>(Clock::now() - start_).count();
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < n; ++i) times_.push_back(t);
    bytes_.push_back(bytes);
    batch_end_.push_back(times_.size());
    total_.store(times_.size());
  }
  size_t total() const { return total_.load(); }
  double first() const {
    std::lock_guard<std::mutex> l(mu_);
    return times_.empty() ? -1 : times_.front();
  }
  // Leases (and their bytes) within [first + skip, first + skip + w).
  void Window(double skip, double w, size_t* count, int64_t* bytes) const {
    std::lock_guard<std::mutex> l(mu_);
    *count = 0;
    *bytes = 0;
    if (times_.empty()) return;
    const double begin = times_.front() + skip;
    const double end = begin + w;
    size_t from = 0;
    for (size_t b = 0; b < batch_end_.size(); ++b) {
      if (times_[from] >= begin && times_[from] < end) {
        *count += batch_end_[b] - from;
        *bytes += bytes_[b];
      }
      from = batch_end_[b];
    }
  }
  std::vector<double> times() const {
    std::lock_guard<std::mutex> l(mu_);
    return times_;
  }

 private:
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<double> times_;
  std::vector<int64_t> bytes_;     // per batch
  std::vector<size_t> batch_end_;  // index behind each batch in times_
  std::atomic<size_t> total_{0};
};

bool Done(const Options& o, const Tally& tally, Clock::time_point start) {
  const double now = std::chrono::duration<double>(Clock::now() - start).count();
  if (now >= o.timeout_s) return true;
  if (o.expect > 0 && static_cast<int64_t>(tally.total()) >= o.expect) return true;
  if (o.window_s > 0) {
    const double first = tally.first();
    if (first >= 0 && now >= first + o.skip_s + o.window_s) return true;
  }
  return false;
}

void Consume(const Options& o, Tally* tally, Clock::time_point start, std::atomic<bool>* stop) {
  using fl::common::rpc::Client;
  std::unique_ptr<Client> c;
  fl::common::GetTaskRequest get;
  get.TaskNum = o.batch;
  get.SecurityToken = o.token;
  get.ClientIP = "127.0.0.1";
  const fl::common::rpc::Record get_record = fl::common::ToRecord(get);
  while (!stop->load()) {
    if (Done(o, *tally, start)) {
      stop->store(true);
      break;
    }
    if (c == nullptr || c->IsShutdown()) {
      auto d = Client::Dial(o.addr, std::chrono::milliseconds(2000));
      if (!d.ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      c = std::move(*d);
    }
    auto reply = c->Call(fl::common::kGetTaskMethod, get_record);
    if (!reply.ok()) continue;
    auto resp = fl::common::GetTaskResponseFromRecord(*reply);
    if (!resp.ok()) {
      std::fprintf(stderr, "undecodable answer: %s\n", resp.status().ToString().c_str());
      std::exit(1);
    }
    if (resp->Tasks.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    int64_t bytes = 0;
    for (const auto& t : resp->Tasks) bytes += t.ObjectSize;
    tally->Add(resp->Tasks.size(), bytes);
    for (const auto& t : resp->Tasks) {
      fl::common::CompleteTaskRequest done;
      done.TaskId = t.TaskId;
      done.ClientIP = "127.0.0.1";
      auto r = c->Call(fl::common::kNotifyTaskMethod, fl::common::ToRecord(done, o.token));
      if (!r.ok()) break;  // the lease runs out; the agent re-queues it
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--addr")
      o.addr = v;
    else if (k == "--token")
      o.token = v;
    else if (k == "--threads")
      o.threads = std::atoi(v);
    else if (k == "--batch")
      o.batch = std::atoll(v);
    else if (k == "--expect")
      o.expect = std::atoll(v);
    else if (k == "--window")
      o.window_s = std::atof(v);
    else if (k == "--skip")
      o.skip_s = std::atof(v);
    else if (k == "--timeout")
      o.timeout_s = std::atof(v);
    else if (k == "--agent-pid")
      o.agent_pid = std::atol(v);
    else {
      std::fprintf(stderr, "task_server_consumer: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (o.addr.empty() || o.threads < 1 || o.batch < 1) {
    std::fprintf(stderr, "usage: task_server_consumer --addr HOST:PORT --token T [...]\n");
    return 2;
  }
  const Clock::time_point start = Clock::now();
  Tally tally(start);
  std::atomic<bool> stop{false};
  long rss_max = 0;
  long rss_end = 0;
  std::thread sampler([&] {
    while (!stop.load()) {
      if (o.agent_pid > 0) {
        const long r = RssKiB(o.agent_pid);
        if (r > 0) {
          rss_max = std::max(rss_max, r);
          rss_end = r;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&] { Consume(o, &tally, start, &stop); });
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  sampler.join();

  const std::vector<double> times = tally.times();
  const size_t n = times.size();
  const double first = n > 0 ? times.front() : 0;
  const double last = n > 0 ? *std::max_element(times.begin(), times.end()) : 0;
  const double rate = n > 1 && last > first ? static_cast<double>(n - 1) / (last - first) : 0;
  size_t wn = 0;
  int64_t wbytes = 0;
  size_t hn = 0;
  int64_t hbytes = 0;
  if (o.window_s > 0) {
    tally.Window(o.skip_s, o.window_s, &wn, &wbytes);
    tally.Window(0, o.window_s, &hn, &hbytes);
  }
  const double w = o.window_s > 0 ? o.window_s : 1;
  std::printf(
      "leased=%zu first_s=%.3f last_s=%.3f rate=%.1f/s window_s=%.0f skip_s=%.0f "
      "window_leased=%zu window_rate=%.3f/s window_bytes_rate=%.1fB/s head_rate=%.3f/s "
      "head_bytes_rate=%.1fB/s rss_max_mib=%.1f rss_end_mib=%.1f\n",
      n, first, last, rate, o.window_s, o.skip_s, wn, static_cast<double>(wn) / w,
      static_cast<double>(wbytes) / w, static_cast<double>(hn) / w, static_cast<double>(hbytes) / w,
      rss_max / 1024.0, rss_end / 1024.0);
  return n > 0 ? 0 : 1;
}
