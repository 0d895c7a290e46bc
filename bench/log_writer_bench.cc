// Log file writer throughput, with the counting of repeated records on
// (the production setting) and off, for lines that differ (a busy worker:
// one line per step of each transfer) and for one line over and over (a
// failing loop). One iteration queues 100,000 worker-profile records in
// blocking mode (nothing dropped) and waits until the writer has processed
// them all. Times are CPU time of the whole process (the producing
// thread and the writer), which a shared machine disturbs less than wall
// time.
//
//   build/bench/log_writer_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/file_writer.h"
#include "log/log.h"

namespace fl::log {
namespace {

constexpr int kRecords = 100000;

void BM_WriterThroughput(benchmark::State& state) {
  const bool collapse = state.range(0) != 0;
  const bool same = state.range(1) != 0;
  char tmpl[] = "/tmp/fl_log_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  TimeFileLogWriterOptions o;
  o.filename = dir + "/worker.log.wf";
  o.format = "[%D %T] [%L] (%S) %M";
  o.profile = Profile::kWorker;
  o.buffer_length = 10240;
  o.blocking = true;
  o.repeat_interval = std::chrono::milliseconds(collapse ? 10000 : 0);
  auto made = TimeFileLogWriter::Create(o);
  if (!made.ok()) {
    state.SkipWithError(made.status().ToString().c_str());
    return;
  }
  auto w = made.value();
  LogRecord rec;
  rec.level = Level::INFO;
  rec.source = "migration_task.cc:312";
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      // Lines of one length that differ early, as the log ids make them.
      rec.message = same ? std::string("getTask error: invalid token")
                         : "[logid:" + std::to_string(100000000 + i) +
                               "] get source object success, bucket: source-bucket-name";
      rec.created = std::chrono::system_clock::now();
      w->LogWrite(rec);
    }
    if (!w->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
      state.SkipWithError("flush timed out");
      break;
    }
    // Keep the file from growing across iterations.
    if (::truncate(o.filename.c_str(), 0) != 0) {
      state.SkipWithError("truncate failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  w->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WriterThroughput)
    ->ArgNames({"collapse", "same"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace fl::log

BENCHMARK_MAIN();
