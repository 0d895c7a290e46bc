// Decoding of answers whose JSON object has very many distinct keys, as a
// hostile or broken peer might send: the error record of a failed exchange
// (QmxResponse::ParseResponse, one pass keeping only the members it reads)
// and a JSON result (QmxResponse::ParseJsonBody, the sorted object type).
// Both must stay linear-ish in the body size: BM_ErrorBodyManyKeys at
// 256 KiB and just under its 1 MiB read limit, BM_ErrorBodyOverLimit at
// 2 MiB (refused as "MalformedJSON" once 1 MiB has been read), and
// BM_JsonResultManyKeys at 256 KiB, 1 MiB and 2 MiB (time per body, and
// bytes_per_second). BM_OrderedJsonManyKeys decodes the same bodies into the
// order-keeping type, whose every insert scans the earlier keys, for
// comparison (256 KiB only; it grows with the square of the key count).
//
// BM_AgentAnswerManyKeys decodes a control-plane list answer of that shape
// (the envelope and one listed task each carrying half the distinct keys)
// at 256 KiB, 1 MiB and 2 MiB: the agent's decoder keeps only the members
// its records use, so the 2 MiB answer (about 100,000 distinct names) must
// take well under 50 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent_client.h"
#include "qmx/core/request.h"

namespace fl::qmx {
namespace {

// A JSON object of distinct keys filling about `bytes`, ending with the
// members an error record is read for.
std::string ManyKeys(size_t bytes) {
  std::string s = "{";
  for (int i = 0; s.size() + 64 < bytes; ++i) {
    s += "\"key-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  s += R"("code":"SlowDown","message":"m","requestId":"r"})";
  return s;
}

http::Response Answer(int status, const std::string& text, std::string body) {
  http::Response r;
  r.SetStatus(status, text, "HTTP/1.1");
  r.SetBody(std::make_shared<http::MemoryReader>(std::move(body)));
  return r;
}

void BM_ErrorBodyManyKeys(benchmark::State& state) {
  const std::string body = ManyKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    QmxResponse resp;
    resp.SetHttpResponse(Answer(503, "503 Service Unavailable", body));
    resp.ParseResponse();
    if (resp.ServiceError().code() != "SlowDown") {
      state.SkipWithError("not decoded");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ErrorBodyManyKeys)->Arg(256 << 10)->Arg((1 << 20) - 64)
    ->Unit(benchmark::kMillisecond);

void BM_ErrorBodyOverLimit(benchmark::State& state) {
  const std::string body = ManyKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    QmxResponse resp;
    resp.SetHttpResponse(Answer(503, "503 Service Unavailable", body));
    resp.ParseResponse();
    if (resp.ServiceError().code() != "MalformedJSON") {
      state.SkipWithError("not refused");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ErrorBodyOverLimit)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void BM_JsonResultManyKeys(benchmark::State& state) {
  const std::string body = ManyKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    QmxResponse resp;
    resp.SetHttpResponse(Answer(200, "200 OK", body));
    nlohmann::json j;
    if (!resp.ParseJsonBody(&j).ok()) {
      state.SkipWithError("not decoded");
      break;
    }
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_JsonResultManyKeys)->Arg(256 << 10)->Arg(1 << 20)->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_OrderedJsonManyKeys(benchmark::State& state) {
  const std::string body = ManyKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_OrderedJsonManyKeys)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->Iterations(2);

// A list answer of about `bytes`: distinct names in the envelope and in
// its one task, then the members the records read.
std::string AgentAnswer(size_t bytes) {
  std::string half = ManyKeys(bytes / 2);
  half.pop_back();  // reopen the object
  std::string s = half + R"(,"statusCode":1,"result":[)" + half +
                  R"(,"taskId":"t1","offset":7}],"totalCount":1})";
  return s;
}

void BM_AgentAnswerManyKeys(benchmark::State& state) {
  const std::string body = AgentAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<agent::AgentListTaskResBody> r = agent::DecodeAgentListTaskResBody(body);
    if (!r.ok() || r->Result.size() != 1 || r->Result[0].Offset != 7) {
      state.SkipWithError(r.ok() ? "wrong record" : r.status().ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_AgentAnswerManyKeys)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fl::qmx

BENCHMARK_MAIN();
