// The agent's two hot paths:
//   BM_SliceToBuffer      lines of a 1,000,000-line slice read and turned
//                         into buffered transfers, round after round (each
//                         round reopens the file and seeks to the
//                         checkpoint); the buffer is emptied between rounds
//                         as the task manager and the progress count would,
//                         so memory stays bounded by the buffer. Goal:
//                         >= 500,000 lines/s.
//   BM_SliceToTaskManager the same, the buffer emptied into a real task
//                         manager whose queue is drained between rounds.
//   BM_ProgressCount      one progress count over 100,000 finished
//                         transfers (the time the generator mutex is held).
//                         Goal: < 100 ms.
// Run: build/bench/agent_dispatch_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/control_plane_peer_testutil.h"
#include "agent/task_generator.h"
#include "common/task_manager.h"
#include "mig_worker/process_globals.h"

namespace {

namespace fs = std::filesystem;
using fl::agent::AgentGenerator;
using fl::agent::MigrationTaskInfo;

// Slice lines written per iteration. If each round fills the buffer to kBuffer, one iteration
// takes about 1,000,000 / 10,000 = 100 rounds.
constexpr int64_t kLines = 1000000;
constexpr int64_t kBuffer = 10000;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/agent_bench_XXXXXX";
    // mkdtemp rewrites the X's in place, so tmpl has to be a writable array and not a pointer to a
    // literal.
    dir = mkdtemp(tmpl);
    cfg.Account.AccessKeyId = "ak";
    cfg.Account.SecretAccessKey = "sk";
    cfg.Server.Host = peer.Endpoint();
    cfg.Server.Path = peer.Path();
    cfg.Agent.DataPath = dir;
    cfg.Agent.LocalBufferTaskSize = kBuffer;
    cfg.Agent.TaskExpireTime = 600;
    cfg.Agent.DispatchMaxRetryTimes = 3;
    // The casts widen the operand before the shift; a plain int could not hold 1 << 40 or 1 << 60.
    tm = fl::common::NewTaskManager(1 << 30, fl::common::QuotaCfg{int64_t{1} << 40,
                                                                  int64_t{1} << 60, 1});
    downloads = std::make_unique<fl::qmx::http::Client>(fl::mig_worker::PlainClientOptions(2000));
    // Registered before init() runs. The taskId here is the key for Find() below, and
    // listFileSliceName has to match the file name WriteSlice() creates in DataPath.
    peer.Answer("initialization", 200,
                R"({"statusCode":1,"agentToken":"t","result":[{"taskId":"t1","name":"j",)"
                R"("runningStatus":2,"srcProvider":"s3","srcBucket":"src-bucket",)"
                R"("dstBucket":"dst-bucket","SrcAkEncrypt":"AAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
                R"("totalCount":100000000,"listFileSliceName":"slice.txt",)"
                R"("dailyStartTime":0,"dailyEndTime":1439}]})");
    fl::agent::GeneratorOptions o;
    gen = std::make_unique<AgentGenerator>(cfg, tm.get(), downloads.get(), o);
    if (!gen->init().ok()) std::abort();
    rec = gen->Find("t1");
  }
  ~Fixture() { fs::remove_all(dir); }

  void WriteSlice() {
    std::ofstream f(fs::path(dir) / "slice.txt", std::ios::binary);
    for (int64_t i = 0; i < kLines; ++i) {
      f << "photos%2F2024%2Fimage_" << i << ".jpg STANDARD " << (i * 7919) % 10000000 << "\n";
    }
  }
  // Resets both the offset and the done flag: with the flag left true, the loops on ReadDone()
  // would end without reading a line.
  void Rewind() {
    fl::MutexLock l(rec->TaskBuffer.Mu);
    rec->DispcheckPoint.Offset = 0;
    rec->DispcheckPoint.CurrentSliceReadDone = false;
    rec->TaskBuffer.Transfer_task_buffer.clear();
    rec->TaskBuffer.HasDoneTask.clear();
  }
  // Takes TaskBuffer.Mu itself. The loops' own lock ends with the loop body, so it is already
  // released when this condition is evaluated again.
  bool ReadDone() {
    fl::MutexLock l(rec->TaskBuffer.Mu);
    return rec->DispcheckPoint.CurrentSliceReadDone;
  }

  fl::testing::ControlPlanePeer peer;
  std::string dir;
  fl::agent::Configure cfg;
  std::unique_ptr<fl::common::TaskManager> tm;
  std::unique_ptr<fl::qmx::http::Client> downloads;
  // Declared after tm and downloads, whose raw pointers it is given, so it is destroyed before
  // them.
  std::unique_ptr<AgentGenerator> gen;
  std::shared_ptr<MigrationTaskInfo> rec;
};

// Built on the first call, which each benchmark makes ahead of its timing loop, so the set-up is
// not measured.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_SliceToBuffer(benchmark::State& state) {
  Fixture& f = F();
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.WriteSlice();
    f.Rewind();
    state.ResumeTiming();
    while (!f.ReadDone()) {
      f.gen->generateTaskTolocalBuffer(*f.rec);
      fl::MutexLock l(f.rec->TaskBuffer.Mu);
      // Counted before the clear, under the same lock.
      lines += static_cast<int64_t>(f.rec->TaskBuffer.Transfer_task_buffer.size());
      f.rec->TaskBuffer.Transfer_task_buffer.clear();
      f.rec->TaskBuffer.HasDoneTask.clear();
    }
  }
  // kIsRate divides by the measured time, which is wall time here and leaves out the paused parts:
  // 3,000,000 lines in 6 s would show 500,000.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SliceToBuffer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SliceToTaskManager(benchmark::State& state) {
  Fixture& f = F();
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.WriteSlice();
    f.Rewind();
    state.ResumeTiming();
    while (!f.ReadDone()) {
      f.gen->generateTaskTolocalBuffer(*f.rec);
      if (f.gen->sendTaskTotaskManager(*f.rec) != fl::common::CODE_OK) std::abort();
      // Asks for 20,000 tasks, twice the buffer size, so one call can take a full round from the
      // queue.
      lines += static_cast<int64_t>(f.tm->GetTask(kBuffer * 2).size());
      fl::MutexLock l(f.rec->TaskBuffer.Mu);
      f.rec->TaskBuffer.HasDoneTask.clear();
    }
    state.PauseTiming();
    f.tm->DoCheck();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SliceToTaskManager)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ProgressCount(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    // Called before the block below because Rewind() locks the same mutex.
    f.Rewind();
    {
      fl::MutexLock l(f.rec->TaskBuffer.Mu);
      // Every thousandth transfer is marked failed with its retries used up (3 of 3): i = 0, 1000,
      // ... 99000, which makes 100. Offsets rise in steps of 40, from 40 to 4,000,000.
      for (int64_t i = 0; i < 100000; ++i) {
        auto t = std::make_shared<fl::common::TransferTask>();
        t->SrcObjectName = "photos/2024/image_" + std::to_string(i) + ".jpg";
        t->ObjectSize = i;
        t->Offset = (i + 1) * 40;
        t->MaxRetryTime = 3;
        t->CurRetryTime = i % 1000 == 0 ? 3 : 0;
        t->Failed = i % 1000 == 0;
        t->Status = fl::common::TASK_STATUS_SUCCESS;
        f.rec->TaskBuffer.HasDoneTask.push_back(std::move(t));
      }
    }
    state.ResumeTiming();
    std::vector<fl::agent::UpdateTaskReqItem> items = f.gen->updateDispatchCheckPoint();
    benchmark::DoNotOptimize(items);
    // One item for the single task, carrying the 100 failures planted above; any other result
    // aborts the run, so a wrong count is never reported as a timing.
    if (items.size() != 1 || items[0].failedTasks.size() != 100) std::abort();
  }
}
BENCHMARK(BM_ProgressCount)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
