// Upload throughput of the store client against the tav simulator over
// loopback, next to `curl` sending the same bytes to the same simulator:
//  - BM_QmxPutObject8MiB / BM_CurlPut8MiB: single PUTs of 8 MiB bodies by 1
//    and 8 concurrent callers (curl: one process per caller, eight uploads
//    chained on one connection per process, Content-Md5 computed once);
//  - BM_QmxMultipart1GiB / BM_CurlMultipart1GiB: one 1 GiB object as 128
//    parts of 8 MiB, uploaded by 1 and 8 concurrent part callers, with
//    initiation and completion.
// The client side includes building each Body (its in-memory copy and
// Content-MD5), as the worker does for every PUT and part; plain curl sends
// a Content-Md5 computed once. BM_CurlPut8MiBHashed is curl with the same
// hashing duty as the client (the payload's MD5 computed before every
// upload), which separates the cost of the protocol's up-front Content-MD5
// from the cost of the client itself. BM_QmxPutObject8MiBBorrowedBody builds
// each body over the payload without a copy (its Content-MD5 only). Every figure is MB/s of payload
// (bytes_per_second); a summary of client/curl ratios is printed at the end.
// The multipart runs also report where the CPU went per GiB (uploading side,
// simulator) and the share of all cores used: both sides hash every byte
// (Content-MD5), so on a small machine these runs are CPU-bound, and a low
// figure with a low cpu_share points at waiting or at other load on the
// machine rather than at the client's own work.
//
// The simulator keeps sizes and digests only (--discard-bodies), so its
// memory does not weigh on either side, and accepts unsigned requests (for
// curl); the client's requests are signed and checked as usual, and every
// body's Content-MD5 is verified.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qmx/core/body.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/sim/signed_request_testutil.h"
#include "qmx/util/util.h"

namespace fl::qmx {
namespace {

constexpr size_t kPartSize = size_t{8} << 20;
constexpr int kPartsPerGiB = 128;
constexpr int kCurlChain = 8;  // uploads per curl process (one connection)
constexpr char kBucket[] = "bench";

// CPU seconds (user + system) used so far by this process and, with
// `children`, by its waited-for child processes (the curl runs).
double OwnCpuSeconds(bool children) {
  auto secs = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  double total = secs(u);
  if (children) {
    ::getrusage(RUSAGE_CHILDREN, &u);
    total += secs(u);
  }
  return total;
}

// CPU seconds used so far by process `pid` (the simulator), from
// /proc/<pid>/stat; 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14 and stime 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Where the CPU of a multipart run went, per GiB uploaded: the uploading
// side, the simulator, and the share of all cores the two used together.
// A share near 1 means the run was CPU-bound on this machine; well below 1
// with low throughput means time was lost waiting (or to other processes).
class CpuAccount {
 public:
  CpuAccount(pid_t sim, bool children)
      : sim_(sim), children_(children), self0_(OwnCpuSeconds(children)),
        sim0_(ProcessCpuSeconds(sim)), wall0_(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state, double gib) const {
    double self = OwnCpuSeconds(children_) - self0_;
    double sim = ProcessCpuSeconds(sim_) - sim0_;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    if (gib <= 0 || wall <= 0) return;
    state.counters["client_cpu_s_per_GiB"] = self / gib;
    state.counters["sim_cpu_s_per_GiB"] = sim / gib;
    state.counters["cpu_share"] =
        (self + sim) / (wall * static_cast<double>(std::thread::hardware_concurrency()));
  }

 private:
  pid_t sim_;
  bool children_;
  double self0_;
  double sim0_;
  std::chrono::steady_clock::time_point wall0_;
};

// Process-wide bench environment: one simulator, one client, the payload.
struct Env {
  testing::TavSim sim{{"--allow-anonymous", "--discard-bodies"}};
  std::shared_ptr<tav::Client> client;
  std::string payload;
  std::string payload_md5;      // base64
  std::string payload_md5_hex;  // the part ETag
  std::string payload_file;
  std::string error;

  Env() {
    if (!sim.ok()) {
      error = sim.error();
      return;
    }
    payload.resize(kPartSize);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < payload.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&payload[i], &x, 8);
    }
    payload_md5 = util::ContentMD5OfBytes(payload);
    payload_md5_hex = testing::Md5Hex(payload);
    char tmpl[] = "/tmp/qmx-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0 || ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
      error = "cannot write the payload file";
      return;
    }
    ::close(fd);
    payload_file = tmpl;
    auto c = tav::NewClientWithConfig({sim.ak(), sim.sk(), sim.endpoint(), true});
    if (!c.ok()) {
      error = c.status().ToString();
      return;
    }
    client = *c;
  }
  ~Env() {
    if (!payload_file.empty()) ::unlink(payload_file.c_str());
  }
};

std::atomic<Env*> g_env{nullptr};

// Created on first use by any benchmark thread; main deletes it, which
// stops the simulator.
Env& E() {
  static Env* env = [] {
    Env* e = new Env();
    g_env = e;
    return e;
  }();
  return *env;
}

// Runs curl with `args`; true when it exits with status 0.
bool RunCurl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"curl", "-s", "-f", "-o", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One curl process uploading the payload to each URL on one connection.
// With `hash`, the payload's MD5 is computed once per URL first, the duty
// a store client has before it can send a body.
bool CurlUploads(const std::vector<std::string>& urls, bool hash = false) {
  Env& env = E();
  if (hash) {
    for (size_t i = 0; i < urls.size(); ++i) {
      if (util::ContentMD5OfBytes(env.payload) != env.payload_md5) return false;
    }
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) {
      args.insert(args.end(), {"--next", "-s", "-f", "-o", "/dev/null"});
    }
    args.insert(args.end(),
                {"-H", "Content-Md5: " + env.payload_md5, "-T", env.payload_file, urls[i]});
  }
  return RunCurl(args);
}

bool PutOnce(const std::string& key) {
  Env& env = E();
  auto body = NewBodyFromString(env.payload);
  if (!body.ok()) return false;
  auto etag = tav::api::PutObject(*env.client, kBucket, key, &*body, nullptr);
  return etag.ok();
}

void BM_QmxPutObject8MiB(benchmark::State& state) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string key = "put-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (!PutOnce(key)) {
      state.SkipWithError("PutObject failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartSize));
}
BENCHMARK(BM_QmxPutObject8MiB)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The same PUT with its body (and so its Content-MD5) built once before the
// loop: the transfer path alone, comparable with curl given a precomputed
// digest.
void BM_QmxPutObject8MiBPrebuiltBody(benchmark::State& state) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string key = "put-pre-" + std::to_string(state.thread_index());
  auto body = NewBodyFromString(env.payload);
  if (!body.ok()) {
    state.SkipWithError("body");
    return;
  }
  for (auto _ : state) {
    auto etag = tav::api::PutObject(*env.client, kBucket, key, &*body, nullptr);
    if (!etag.ok()) {
      state.SkipWithError("PutObject failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartSize));
}
BENCHMARK(BM_QmxPutObject8MiBPrebuiltBody)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The same PUT with its body built per call over the caller's bytes without
// a copy (NewBodyFromBorrowedBytes): only the Content-MD5 is computed per
// call, as the data path does for a part already in a pooled block.
void BM_QmxPutObject8MiBBorrowedBody(benchmark::State& state) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string key = "put-borrowed-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto body = NewBodyFromBorrowedBytes(env.payload);
    auto etag = body.ok() ? tav::api::PutObject(*env.client, kBucket, key, &*body, nullptr)
                          : Result<std::string>(body.status());
    if (!etag.ok()) {
      state.SkipWithError("PutObject failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartSize));
}
BENCHMARK(BM_QmxPutObject8MiBBorrowedBody)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_CurlPut8MiB(benchmark::State& state) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::vector<std::string> urls;
  for (int i = 0; i < kCurlChain; ++i) {
    urls.push_back(env.sim.endpoint() + "/" + kBucket + "/curl-" +
                   std::to_string(state.thread_index()) + "-" + std::to_string(i));
  }
  const bool hash = state.range(0) != 0;
  for (auto _ : state) {
    if (!CurlUploads(urls, hash)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kCurlChain * static_cast<int64_t>(kPartSize));
}
BENCHMARK(BM_CurlPut8MiB)->Arg(0)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_CurlPut8MiBHashed(benchmark::State& state) { BM_CurlPut8MiB(state); }
BENCHMARK(BM_CurlPut8MiBHashed)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Uploads parts 1..128 with `callers` threads, part numbers handed out in
// turn; `upload(part)` returns false on failure.
template <typename Fn>
bool UploadParts(int callers, int parts, Fn upload) {
  std::atomic<int> next{1};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int p = next++; p <= parts && ok; p = next++) {
        if (!upload(p)) ok = false;
      }
    });
  }
  for (auto& th : threads) th.join();
  return ok;
}

void BM_QmxMultipart1GiB(benchmark::State& state) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  CpuAccount cpu(env.sim.pid(), /*children=*/false);
  for (auto _ : state) {
    auto init = tav::api::InitiateMultipartUpload(*env.client, kBucket, "mp-qmx", "", nullptr);
    if (!init.ok()) {
      state.SkipWithError(init.status().ToString().c_str());
      break;
    }
    std::vector<tav::api::UploadInfoType> done(kPartsPerGiB);
    bool ok = UploadParts(callers, kPartsPerGiB, [&](int p) {
      auto body = NewBodyFromString(env.payload);
      if (!body.ok()) return false;
      auto etag = tav::api::UploadPart(*env.client, kBucket, "mp-qmx", init->UploadId, p, &*body,
                                       nullptr);
      if (!etag.ok()) return false;
      done[p - 1] = {p, *etag};
      return true;
    });
    tav::api::CompleteMultipartUploadArgs args;
    args.Parts = std::move(done);
    auto complete = ok ? env.client->CompleteMultipartUploadFromStruct(kBucket, "mp-qmx",
                                                                       init->UploadId, args)
                       : Result<tav::api::CompleteMultipartUploadResult>(
                             Status::Error("a part upload failed"));
    if (!complete.ok()) {
      state.SkipWithError(complete.status().ToString().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kPartsPerGiB * static_cast<int64_t>(kPartSize));
  cpu.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_QmxMultipart1GiB)->Arg(1)->Arg(8)->UseRealTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);

void BM_CurlMultipart1GiB(benchmark::State& state) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  const std::string url = env.sim.endpoint() + "/" + kBucket + "/mp-curl";
  CpuAccount cpu(env.sim.pid(), /*children=*/true);
  for (auto _ : state) {
    testing::SimHttpReply init = env.sim.Admin("POST", "/bench/mp-curl?uploads=");
    nlohmann::json ij = nlohmann::json::parse(init.body, nullptr, false);
    if (init.status != 200 || !ij.is_object()) {
      state.SkipWithError("initiation failed");
      break;
    }
    const std::string id = ij.value("uploadId", "");
    // Each curl process takes a run of kCurlChain consecutive parts.
    const int runs = kPartsPerGiB / kCurlChain;
    bool ok = UploadParts(callers, runs, [&](int run) {
      std::vector<std::string> urls;
      for (int i = 0; i < kCurlChain; ++i) {
        int part = (run - 1) * kCurlChain + i + 1;
        urls.push_back(url + "?uploadId=" + id + "&partNumber=" + std::to_string(part));
      }
      return CurlUploads(urls);
    });
    nlohmann::json parts = nlohmann::json::array();
    for (int p = 1; p <= kPartsPerGiB; ++p) {
      parts.push_back({{"partNumber", p}, {"eTag", env.payload_md5_hex}});
    }
    testing::SimHttpReply complete =
        env.sim.Admin("POST", "/bench/mp-curl?uploadId=" + id,
                      nlohmann::json{{"parts", parts}}.dump());
    if (!ok || complete.status != 200) {
      state.SkipWithError("curl multipart upload failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kPartsPerGiB * static_cast<int64_t>(kPartSize));
  cpu.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CurlMultipart1GiB)->Arg(1)->Arg(8)->UseRealTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Console output plus the MB/s of every run, for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) mbps_[r.benchmark_name()] = it->second.value / 1e6;
    }
  }
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_QmxPutObject8MiB/min_time:2.000/real_time/threads:1",
         "BM_CurlPut8MiB/0/min_time:2.000/real_time/threads:1"},
        {"BM_QmxPutObject8MiB/min_time:2.000/real_time/threads:8",
         "BM_CurlPut8MiB/0/min_time:2.000/real_time/threads:8"},
        {"BM_QmxPutObject8MiB/min_time:2.000/real_time/threads:1",
         "BM_CurlPut8MiBHashed/1/min_time:2.000/real_time/threads:1"},
        {"BM_QmxPutObject8MiB/min_time:2.000/real_time/threads:8",
         "BM_CurlPut8MiBHashed/1/min_time:2.000/real_time/threads:8"},
        {"BM_QmxPutObject8MiBBorrowedBody/min_time:2.000/real_time/threads:1",
         "BM_CurlPut8MiBHashed/1/min_time:2.000/real_time/threads:1"},
        {"BM_QmxPutObject8MiBBorrowedBody/min_time:2.000/real_time/threads:8",
         "BM_CurlPut8MiBHashed/1/min_time:2.000/real_time/threads:8"},
        {"BM_QmxPutObject8MiBPrebuiltBody/min_time:2.000/real_time/threads:1",
         "BM_CurlPut8MiB/0/min_time:2.000/real_time/threads:1"},
        {"BM_QmxPutObject8MiBPrebuiltBody/min_time:2.000/real_time/threads:8",
         "BM_CurlPut8MiB/0/min_time:2.000/real_time/threads:8"},
        {"BM_QmxMultipart1GiB/1/iterations:2/real_time",
         "BM_CurlMultipart1GiB/1/iterations:2/real_time"},
        {"BM_QmxMultipart1GiB/8/iterations:2/real_time",
         "BM_CurlMultipart1GiB/8/iterations:2/real_time"},
    };
    std::printf("\n%-58s %-60s %12s %12s %6s\n", "client", "curl", "client", "curl",
                "ratio");
    for (const auto& [q, c] : pairs) {
      auto qi = mbps_.find(q);
      auto ci = mbps_.find(c);
      if (qi == mbps_.end() || ci == mbps_.end() || ci->second <= 0) continue;
      std::printf("%-58s %-60s %7.1f MB/s %7.1f MB/s %6.2f\n", q, c, qi->second, ci->second,
                  qi->second / ci->second);
    }
  }

 private:
  std::map<std::string, double> mbps_;
};

}  // namespace
}  // namespace fl::qmx

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fl::qmx::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  // Stop the simulator child before exit.
  delete fl::qmx::g_env.load();
  return 0;
}
