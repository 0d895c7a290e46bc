// Exchange rate of small objects through the store client and its
// process-wide HTTP client against the store simulator on loopback: PUT of
// 1 KiB and HEAD, by 1 and 8 concurrent callers. The figure is objects per
// second (items_per_second); new_conns counts the connections opened per
// run, which shows whether the pool reuses them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "qmx/http/transport_options.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::qmx {
namespace {

struct Env {
  testing::TavSim sim{{"--allow-anonymous", "--discard-bodies"}};
  std::shared_ptr<tav::Client> client;
  std::string error;
  Env() {
    if (!sim.ok()) {
      error = sim.error();
      return;
    }
    auto c = tav::NewClientWithConfig({sim.ak(), sim.sk(), sim.endpoint(), true});
    if (!c.ok()) {
      error = c.status().ToString();
      return;
    }
    client = *c;
    // Every HEAD finds its object.
    for (int t = 0; t < 64; ++t) {
      if (!client->PutObjectFromString("bench", "head-" + std::to_string(t), "x", nullptr).ok()) {
        error = "cannot put the HEAD objects";
        return;
      }
    }
  }
};

Env* g_env = nullptr;

// Created on first use; main deletes it, which stops the simulator.
Env& E() {
  static Env* env = g_env = new Env();
  return *env;
}

void DeleteEnv() { delete g_env; }

template <typename Op>
void Run(benchmark::State& state, Op op) {
  Env& env = E();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  uint64_t conns = http::GetTransportCounters().new_connections;
  for (auto _ : state) {
    if (!op(env)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["new_conns"] =
        static_cast<double>(http::GetTransportCounters().new_connections - conns);
  }
}

void BM_SmallPut(benchmark::State& state) {
  const std::string key = "small-" + std::to_string(state.thread_index());
  const std::string data(1024, 's');
  Run(state,
      [&](Env& env) { return env.client->PutObjectFromString("bench", key, data, nullptr).ok(); });
}
BENCHMARK(BM_SmallPut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_SmallHead(benchmark::State& state) {
  const std::string key = "head-" + std::to_string(state.thread_index());
  Run(state, [&](Env& env) { return tav::api::GetObjectMeta(*env.client, "bench", key).ok(); });
}
BENCHMARK(BM_SmallHead)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace fl::qmx

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fl::qmx::DeleteEnv();
  return 0;
}
