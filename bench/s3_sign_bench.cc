// Signing cost of the S3 and KS3 sources' requests.
//
// BM_SigV4RangedGet: one SigV4 signature of a part read (host, range,
// x-amz-content-sha256, x-amz-date signed) with the day's signing key kept,
// as S3Client signs. Goal: 200,000 per second per core.
// BM_SigV4RangedGetDerivingKey: the same, deriving the signing key each time
// (four more HMACs), for comparison.
// BM_S3ClientBuildRequest: the whole request as S3Client::BuildRequest makes
// it (addressing, key escaping, signing, headers).
// BM_Ks3Sign: one "KSS" V2 signature of a GET.
#include <benchmark/benchmark.h>

#include <string>

#include "mig_worker/ks3_client.h"
#include "mig_worker/s3_client.h"
#include "mig_worker/s3_signer.h"

namespace {

using namespace fl::mig_worker;

constexpr int64_t kNow = 1710490150;
constexpr const char* kSk = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";

SigV4Request RangedGet() {
  SigV4Request r;
  r.method = "GET";
  r.canonical_uri = "/photos/2024/IMG_0001.jpg";
  r.headers = {{"host", "example-bucket.s3.us-west-2.amazonaws.com"},
               {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
               {"range", "bytes=8388608-16777215"}};
  return r;
}

void BM_SigV4RangedGet(benchmark::State& state) {
  const std::string key = SigV4SigningKey(kSk, "20240315", "us-west-2");
  const SigV4Request base = RangedGet();
  for (auto _ : state) {
    SigV4Request r = base;
    SigV4Result s = SignSigV4WithKey(r, "EXAMPLEAK0123456789", key, "us-west-2", kNow);
    benchmark::DoNotOptimize(s.authorization);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SigV4RangedGet);

void BM_SigV4RangedGetDerivingKey(benchmark::State& state) {
  const SigV4Request base = RangedGet();
  for (auto _ : state) {
    SigV4Request r = base;
    SigV4Result s = SignSigV4(r, "EXAMPLEAK0123456789", kSk, "us-west-2", kNow);
    benchmark::DoNotOptimize(s.authorization);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SigV4RangedGetDerivingKey);

void BM_S3ClientBuildRequest(benchmark::State& state) {
  auto client = S3Client::New({"EXAMPLEAK0123456789", kSk, "us-west-2", ""});
  if (!client.ok()) {
    state.SkipWithError("client");
    return;
  }
  const std::string bucket = "example-bucket", key = "photos/2024/IMG 0001.jpg";
  const std::string range = "bytes=8388608-16777215";
  for (auto _ : state) {
    fl::qmx::http::Request r = (*client)->BuildRequest("GET", bucket, key, "", range, kNow);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_S3ClientBuildRequest);

void BM_Ks3Sign(benchmark::State& state) {
  const std::string resource = "/example-bucket" + Ks3ObjectPath("photos/2024/IMG 0001.jpg");
  for (auto _ : state) {
    std::string sig = Ks3Signature(
        kSk, Ks3StringToSign("GET", "", "", "Fri, 15 Mar 2024 08:09:10 GMT", "", resource));
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ks3Sign);

}  // namespace

BENCHMARK_MAIN();
