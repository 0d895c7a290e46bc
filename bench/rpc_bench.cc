// Task-server RPC over loopback: round trips of "TaskServer.RenewTask" with
// 1 and 32 callers sharing one connection (next to the same renewal called
// directly on the task manager, so the difference is what the RPC adds), and
// transfers handed out per second by "TaskServer.GetTask" with TaskNum 100.
//
// The 1-caller round trip also reports the median and 99th percentile of
// single calls (counters p50_us, p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/server.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "mig_worker/migration_client.h"

namespace {

using fl::common::TransferTask;

constexpr char kToken[] = "bench-token";
constexpr char kMig[] = "bench-mig";

// One task manager, task server and worker client for the whole run.
struct Fixture {
  std::unique_ptr<fl::common::TaskManager> tm;
  std::unique_ptr<fl::common::rpc::Server> server;
  std::unique_ptr<fl::mig_worker::MigrationClient> client;
  std::vector<std::shared_ptr<TransferTask>> owned;
  std::string leased_id;

  Fixture() {
    tm = fl::common::NewTaskManager(1 << 20, fl::common::QuotaCfg{1LL << 40, 1LL << 60, 60});
    tm->UpdateMigrationMap({kMig});
    auto s = fl::common::ServeTaskServer("127.0.0.1", 0, kToken, tm.get());
    if (!s.ok()) std::abort();
    server = std::move(*s);
    auto c = fl::mig_worker::NewMigrationClient("127.0.0.1:" + std::to_string(server->port()),
                                                kToken, "127.0.0.1");
    if (!c.ok()) std::abort();
    client = std::move(*c);
    Add(1);
    auto got = client->getTask(1);
    if (got.size() != 1) std::abort();
    leased_id = got[0].TaskId;
  }

  void Add(int n) {
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->MigTaskInfoId = kMig;
      t->SrcBucketName = "source-bucket";
      t->SrcObjectName = "some/prefix/object-" + std::to_string(owned.size()) + ".bin";
      t->DstObjectName = t->SrcObjectName;
      t->SrcEndpoint = "https://s3.us-east-1.example.com";
      t->DstEndpoint = "https://tav.example.com";
      t->DstBucketName = "dest-bucket";
      // Encrypted keys are RSA-2048 ciphertexts: 256 bytes each.
      t->SrcAkEncrypt.assign(256, '\x5a');
      t->SrcSkEncrypt.assign(256, '\xa5');
      t->DstAkEncrypt.assign(256, '\x3c');
      t->DstSkEncrypt.assign(256, '\xc3');
      t->TaskExpiretime = 3600;
      t->ObjectSize = 1 << 20;
      t->Gen_transfer_id();
      if (tm->AddTask(t).code != fl::common::CODE_OK) std::abort();
      owned.push_back(std::move(t));
    }
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();  // process-wide, never destroyed
  return *f;
}

void BM_RenewTaskDirect(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto r = f.tm->RenewTask(0, f.leased_id);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenewTaskDirect)->Threads(1);

void BM_RenewTaskRpc(benchmark::State& state) {
  Fixture& f = F();
  std::vector<double> us;
  const bool sample = state.threads() == 1;
  if (sample) us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    fl::Status st = f.client->renewTask(0, f.leased_id);
    if (sample) {
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (sample && !us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_RenewTaskRpc)->Threads(1)->Threads(32)->UseRealTime();

void BM_GetTask100(benchmark::State& state) {
  Fixture& f = F();
  int64_t handed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Retire the previous round so the online map and the records stay small.
    for (auto& t : f.owned) {
      if (t->TaskId != f.leased_id) f.tm->CompleteTask({0, t->TaskId, 0, "success", "b"});
    }
    f.tm->DoCheck();
    std::erase_if(f.owned, [&](const auto& t) { return t->TaskId != f.leased_id; });
    f.Add(100);
    state.ResumeTiming();
    auto got = f.client->getTask(100);
    if (got.size() != 100) {
      state.SkipWithError("short hand-out");
      break;
    }
    handed += static_cast<int64_t>(got.size());
  }
  state.SetItemsProcessed(handed);
  state.counters["transfers_per_s"] =
      benchmark::Counter(static_cast<double>(handed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetTask100)->UseRealTime();

// The codec share of a hand-out: encoding and decoding an answer of 100
// transfers without any socket.
void BM_GetTask100Codec(benchmark::State& state) {
  Fixture& f = F();
  fl::common::GetTaskResponse resp;
  for (int i = 0; i < 100; ++i) resp.Tasks.push_back(fl::common::toTranstask(*f.owned[0]));
  for (auto _ : state) {
    std::string frame;
    if (!fl::common::rpc::AppendFrame(fl::common::ToRecord(resp), &frame).ok()) std::abort();
    auto rec = fl::common::rpc::DecodeRecord(
        std::string_view(frame).substr(fl::common::rpc::kFrameHeaderSize));
    auto back = fl::common::GetTaskResponseFromRecord(*rec);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_GetTask100Codec);

}  // namespace

BENCHMARK_MAIN();
