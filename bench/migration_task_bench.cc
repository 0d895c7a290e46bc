// One object copied by the migration task, measured whole: a URL source
// (nginx serving a large file) into the store simulator with a multipart
// upload, exactly as a worker runs it (NewTask: the HTTP source through the
// worker's plain client, the destination client from the client cache, part
// blocks from a pool, at most MultiMaxConcurrency parts in flight, the
// completion and the result check).
//
// One run per process; it prints one line in the form of data_path_bench
// (mode=task ... MBps= cpu_s_per_GiB= wall_s= peak_rss_MiB=), so that
// scripts/bench-migration-task can set it beside that program's bare
// libcurl reference (Range GET -> MD5 -> PUT with Content-MD5) on the same
// servers.
//
//   migration_task_bench --source=URL --size=N --store=URL
//                        [--block=8388608] [--concurrency=8]
//                        [--ak=tavsim-access-key] [--sk=tavsim-secret-key]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/transfer_codes.h"
#include "mig_worker/configure.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/process_globals.h"
#include "qmx/http/http.h"

namespace {

using namespace fl;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool Flag(const char* arg, const char* name, std::string* out) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *out = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, store, ak = "tavsim-access-key", sk = "tavsim-secret-key";
  int64_t size = 0, block = int64_t{8} << 20, concurrency = 8;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Flag(argv[i], "--source", &source) || Flag(argv[i], "--store", &store) ||
        Flag(argv[i], "--ak", &ak) || Flag(argv[i], "--sk", &sk)) {
      continue;
    }
    if (Flag(argv[i], "--size", &v)) size = std::atoll(v.c_str());
    else if (Flag(argv[i], "--block", &v)) block = std::atoll(v.c_str());
    else if (Flag(argv[i], "--concurrency", &v)) concurrency = std::atoll(v.c_str());
    else {
      std::fprintf(stderr, "migration_task_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (source.empty() || store.empty() || size <= block || block < 1 || concurrency < 1) {
    std::fprintf(stderr,
                 "usage: migration_task_bench --source=URL --size=N --store=URL "
                 "[--block=8388608] [--concurrency=8] (N > block)\n");
    return 2;
  }

  qmx::http::InitClient(/*redirect_disabled=*/true);
  mig_worker::Configure cfg;
  cfg.Worker.MaxConcurrency = 1;
  cfg.Worker.MaxRetry = 1;
  cfg.Migration.BlockSize = block;
  cfg.Migration.MultiMaxConcurrency = concurrency;
  cfg.Http.ConnectTimeout = 5000;
  mig_worker::StaticVarInit(cfg);

  common::TaskInfo info;
  info.SrcType = common::MIGRATE_FROM_HTTP_TO_TAV;
  info.SrcObjectUrl = source;
  info.SrcObjectName = "bench-object";
  info.DstAk = ak;
  info.DstSk = sk;
  info.DstEndpoint = store;
  info.DstBucketName = "bench";
  info.DstObjectName = "bench-object";
  info.DstStorageClass = "STANDARD";
  info.Strategy = common::FORCE_OVERWRITE;
  info.ObjectSize = size;

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto task = mig_worker::NewTask(info, 1);
  if (!task.ok()) {
    std::fprintf(stderr, "migration_task_bench: %s\n", task.status().ToString().c_str());
    return 1;
  }
  mig_worker::TaskResult r = (*task)->Run();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  if (r.Code != mig_worker::TAV_OK) {
    std::fprintf(stderr, "migration_task_bench: code %d: %s\n", r.Code,
                 r.Err.ToString().c_str());
    return 1;
  }
  const double gib = static_cast<double>(size) / static_cast<double>(int64_t{1} << 30);
  std::printf("mode=task threads=%lld parts=%lld part_size=%lld MBps=%.1f cpu_s_per_GiB=%.3f "
              "wall_s=%.2f peak_rss_MiB=%.1f\n",
              static_cast<long long>(concurrency), static_cast<long long>((*task)->totalPartNum()),
              static_cast<long long>(block), static_cast<double>(size) / wall / 1e6, cpu / gib,
              wall, PeakRssMiB());
  return 0;
}
