// The URL source's read path on its own: 8 MiB parts of a file served by
// nginx on loopback, each read by HttpDataSource::getBodyStream straight
// into a pooled block with its MD5 (what a multipart part runner does),
// against a minimal reference doing only Range GET -> the block with MD5
// (NewBodyReadInto) over a client that keeps connections alive. The
// difference is the adapter's own cost: URL handling, status and range
// checks, the trailing-byte probe, and one new connection per read (the
// URL source's client never reuses connections).
//
//   build/bench/http_source_bench [--benchmark_filter=...]
//
// BM_PlainClientSmallGet: one 4 KiB GET through the plain client.
//
// Needs nginx (scripts/install-deps). Writes a 256 MiB file under
// $TMPDIR (or /tmp) and removes it at exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mig_worker/http_data_source.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/source_servers_testutil.h"
#include "utils/buffer_pool.h"

namespace {

constexpr int64_t kFileSize = 256LL << 20;
constexpr int64_t kPart = 8LL << 20;
constexpr int64_t kParts = kFileSize / kPart;

struct Env {
  std::string root;
  std::unique_ptr<fl::testing::Nginx> nginx;
  std::unique_ptr<fl::qmx::http::Client> plain;
  std::unique_ptr<fl::qmx::http::Client> keepalive;
  std::unique_ptr<fl::BufferPool> pool;
  std::unique_ptr<fl::mig_worker::DataSource> source;

  Env() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fl-http-source-bench";
    std::filesystem::create_directories(root);
    {
      std::ofstream f(root + "/big.bin", std::ios::binary);
      std::string chunk = fl::testing::HttpSourceSim::Content(1 << 20, "bench");
      for (int64_t i = 0; i < kFileSize / (1 << 20); ++i) f << chunk;
    }
    {
      std::ofstream f(root + "/small.bin", std::ios::binary);
      f << fl::testing::HttpSourceSim::Content(4096, "small");
    }
    nginx = std::make_unique<fl::testing::Nginx>(root);
    if (!nginx->ok()) {
      std::fprintf(stderr, "nginx: %s\n", nginx->error().c_str());
      return;
    }
    plain = std::make_unique<fl::qmx::http::Client>(fl::mig_worker::PlainClientOptions(2000));
    keepalive = std::make_unique<fl::qmx::http::Client>(fl::qmx::http::ClientOptions{});
    pool = std::move(fl::BufferPool::Create(kPart, 16 * kPart).value());
    fl::common::TaskInfo task;
    task.SrcType = 9;
    task.SrcObjectUrl = nginx->Url("/big.bin");
    task.SrcObjectName = "big.bin";
    auto ds = fl::mig_worker::NewHttpDataSource(task, 1, plain.get());
    if (!ds.ok()) {
      std::fprintf(stderr, "probe: %s\n", ds.status().ToString().c_str());
      return;
    }
    source = std::move(ds).value();
  }
  bool ok() const { return source != nullptr; }
  ~Env() {
    nginx.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Made before the first benchmark and destroyed (stopping nginx) before the
// program ends.
std::unique_ptr<Env> g_env;

Env& GetEnv() { return *g_env; }

std::atomic<int64_t> g_next{0};

void BM_HttpSourcePart(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    const int64_t i = g_next.fetch_add(1) % kParts;
    auto buf = env.pool->Acquire();
    auto body = env.source->getBodyStream({"upload", i + 1, i * kPart, (i + 1) * kPart - 1, kPart},
                                          buf->span());
    if (!body.ok()) {
      state.SkipWithError(body.status().ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(body->ContentMD5());
  }
  state.SetBytesProcessed(state.iterations() * kPart);
}

void BM_ReferenceRangeGetMd5(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    const int64_t i = g_next.fetch_add(1) % kParts;
    auto buf = env.pool->Acquire();
    fl::qmx::http::Request req;
    req.SetEndpoint(env.nginx->Url(""));
    req.SetUri("/big.bin");
    req.SetMethod("GET");
    req.SetHeader("Range", fl::mig_worker::RangeText(i * kPart, (i + 1) * kPart - 1));
    auto res = env.keepalive->Execute(req);
    if (!res.ok() || res->StatusCode() != 206) {
      state.SkipWithError("range GET failed");
      break;
    }
    auto body = fl::qmx::NewBodyReadInto(*res->Body(), buf->span(), kPart);
    res->Body()->Close();
    if (!body.ok()) {
      state.SkipWithError(body.status().ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(body->ContentMD5());
  }
  state.SetBytesProcessed(state.iterations() * kPart);
}

// One whole GET of a 4 KiB file through the URL source's plain client: the
// per-request cost of a small object (a new connection each time; the
// client's own set-up per exchange is what differs between versions).
void BM_PlainClientSmallGet(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    fl::qmx::http::Request req;
    req.SetEndpoint(env.nginx->Url(""));
    req.SetUri("/small.bin");
    req.SetMethod("GET");
    auto res = env.plain->Execute(req);
    if (!res.ok() || res->StatusCode() != 200) {
      state.SkipWithError("GET failed");
      break;
    }
    auto body = fl::qmx::http::ReadAll(*res->Body());
    if (!body.ok() || body->size() != 4096) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.counters["handles_made"] = static_cast<double>(env.plain->Counters().handles_made);
}

BENCHMARK(BM_PlainClientSmallGet)->Threads(1)->MinTime(2.0);
BENCHMARK(BM_HttpSourcePart)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReferenceRangeGetMd5)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_env = std::make_unique<Env>();
  int rc = 1;
  if (g_env->ok()) {
    benchmark::RunSpecifiedBenchmarks();
    rc = 0;
  }
  g_env.reset();
  benchmark::Shutdown();
  return rc;
}
