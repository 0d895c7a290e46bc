// Task manager throughput and footprint:
//  - BM_AddGetCompleteCycle: one AddTask + GetTask(1) + CompleteTask per
//    iteration with 1,000,000 transfers queued (a check pass every 1024
//    cycles clears the finished leases, as the check loop would);
//  - BM_BytesPerQueuedTransfer: heap bytes per queued transfer (record with
//    realistic field sizes, and the manager's own share), from mallinfo2;
//  - BM_CheckPass: one check pass over 100,000 leased transfers, with
//    nothing expired and with every lease expired (all re-queued).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "common/task_manager.h"
#include "utils/clock.h"

namespace fl::common {
namespace {

constexpr QuotaCfg kWideQuota{int64_t{1} << 40, int64_t{1} << 50, 10};

// A transfer with field sizes as the dispatch produces them: RSA-2048
// ciphertexts for the four keys, a 60-byte object key, a 120-byte id.
TransferTask Template() {
  TransferTask t;
  t.SrcType = MIGRATE_FROM_S3_TO_TAV;
  t.SrcAkEncrypt = std::string(256, 'a');
  t.SrcSkEncrypt = std::string(256, 'b');
  t.DstAkEncrypt = std::string(256, 'c');
  t.DstSkEncrypt = std::string(256, 'd');
  t.SrcEndpoint = "s3.us-east-1.amazonaws.example";
  t.SrcBucketName = "source-bucket-name";
  t.SrcObjectName = "logs/2024/05/17/host-0042/part-000123.json.gz-abcdef";
  t.SrcRegion = "us-east-1";
  t.DstEndpoint = "tav-cn-north.example";
  t.DstBucketName = "destination-bucket";
  t.DstObjectName = t.SrcObjectName;
  t.DstRegion = "cn-north-1";
  t.MigTaskInfoId = "mig-0123456789abcdef";
  t.MaxRetryTime = 3;
  t.TaskExpiretime = 600;
  t.ObjectSize = 1 << 20;
  return t;
}

std::shared_ptr<TransferTask> Make(const TransferTask& tmpl, int64_t i) {
  auto t = std::make_shared<TransferTask>(tmpl);
  t->TaskCreatetime = 1700000000 + i;
  t->Gen_transfer_id();
  return t;
}

std::unique_ptr<TaskManager> Manager(int online_max, Clock* clock) {
  auto m = NewTaskManager(online_max, kWideQuota, clock);
  m->UpdateMigrationMap({"mig-0123456789abcdef"});
  return m;
}

void BM_AddGetCompleteCycle(benchmark::State& state) {
  FakeClock clock;
  const int64_t queued = state.range(0);
  auto tm = Manager(static_cast<int>(queued), &clock);
  const TransferTask tmpl = Template();
  for (int64_t i = 0; i < queued; ++i) {
    if (tm->AddTask(Make(tmpl, i)).code != CODE_OK) state.SkipWithError("setup add refused");
  }
  int64_t n = queued;
  CompleteTaskRequest req;
  req.ClientIP = "10.0.0.1";
  for (auto _ : state) {
    if (tm->AddTask(Make(tmpl, n++)).code != CODE_OK) {
      state.SkipWithError("add refused");
      break;
    }
    auto got = tm->GetTask(1);
    req.TaskId = got.front()->TaskId;
    benchmark::DoNotOptimize(tm->CompleteTask(req));
    if ((n & 1023) == 0) tm->DoCheck();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddGetCompleteCycle)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_BytesPerQueuedTransfer(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    FakeClock clock;
    auto tm = Manager(static_cast<int>(count), &clock);
    const TransferTask tmpl = Template();
    std::vector<std::shared_ptr<TransferTask>> records;
    records.reserve(static_cast<size_t>(count));
    malloc_trim(0);
    const size_t before_records = mallinfo2().uordblks;
    for (int64_t i = 0; i < count; ++i) records.push_back(Make(tmpl, i));
    const size_t before_queue = mallinfo2().uordblks;
    for (auto& r : records) {
      if (tm->AddTask(r).code != CODE_OK) state.SkipWithError("add refused");
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["record_bytes"] =
        static_cast<double>(before_queue - before_records) / static_cast<double>(count);
    state.counters["queue_bytes"] =
        static_cast<double>(after - before_queue) / static_cast<double>(count);
    state.counters["total_bytes"] =
        static_cast<double>(after - before_records) / static_cast<double>(count);
  }
}
BENCHMARK(BM_BytesPerQueuedTransfer)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// range(1): 0 = every lease still running, 1 = every lease expired.
void BM_CheckPass(benchmark::State& state) {
  const int64_t count = state.range(0);
  const bool expire = state.range(1) != 0;
  FakeClock clock;
  auto tm = Manager(static_cast<int>(count), &clock);
  TransferTask tmpl = Template();
  tmpl.MaxRetryTime = INT32_MAX;  // expired leases keep coming back
  for (int64_t i = 0; i < count; ++i) {
    if (tm->AddTask(Make(tmpl, i)).code != CODE_OK) state.SkipWithError("add refused");
  }
  if (static_cast<int64_t>(tm->GetTask(count).size()) != count) state.SkipWithError("hand-out");
  for (auto _ : state) {
    if (expire) {
      state.PauseTiming();
      // Lease everything again, then move past the lease length.
      tm->GetTask(count);
      clock.Advance(std::chrono::seconds(601));
      state.ResumeTiming();
    }
    tm->DoCheck();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CheckPass)->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fl::common

BENCHMARK_MAIN();
