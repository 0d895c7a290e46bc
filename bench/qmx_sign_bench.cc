// Signing and body costs of the store client library.
//
// BM_SignTypicalPut: one "qmx-auth-v1" signature of a single PUT as the core
// sends it (eight headers, five of them signed). Goal: 200,000 per second
// per core.
// BM_BodyFromString / BM_BodyFromBytes vs BM_RawMd5: building an in-memory
// Body with its Content-MD5 over 8 MiB, against OpenSSL's MD5 over the same
// bytes. Goal: the moved-in body at 0.95 or more of raw MD5's throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "qmx/auth/signer.h"
#include "qmx/core/body.h"
#include "qmx/core/request.h"

namespace {

using namespace fl::qmx;

QmxRequest TypicalPut() {
  QmxRequest r;
  r.SetMethod("PUT");
  r.SetUri("/migration-bucket/photos/2019/IMG_0001.jpg");
  r.SetHeader("Host", "tav-bj.tavcloud.com");
  r.SetHeader("Content-Length", "5242880");
  r.SetHeader("Content-Md5", "XrY7u+Ae7tCTyyK7j1rNww==");
  r.SetHeader("Content-Type", "image/jpeg");
  r.SetHeader("x-qmx-date", "2024-01-02T03:04:05Z");
  r.SetHeader("x-qmx-request-id", "749ffc6c-6b29-47f4-9810-5103f53b22f8");
  r.SetHeader("User-Agent", "qmx-sdk-cpp/0.9.21/gcc12.2.0/linux/amd64");
  r.SetHeader("x-qmx-storage-class", "STANDARD");
  return r;
}

void BM_SignTypicalPut(benchmark::State& state) {
  QmxRequest req = TypicalPut();
  const auth::QmxCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  auth::SignOptions opts = auth::DefaultSignOptions();
  opts.Timestamp = 1704164645;
  auth::QmxV1Signer signer;
  for (auto _ : state) {
    signer.Sign(&req, &creds, opts);
    benchmark::DoNotOptimize(req.Headers());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignTypicalPut);

constexpr size_t kBodySize = 8 << 20;

std::string Payload() {
  std::string s(kBodySize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 2654435761u >> 13);
  return s;
}

void BM_RawMd5(benchmark::State& state) {
  const std::string data = Payload();
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md5, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_RawMd5)->Unit(benchmark::kMillisecond);

// The caller hands its buffer over (the migration task's case): no copy.
void BM_BodyFromString(benchmark::State& state) {
  const std::string data = Payload();
  for (auto _ : state) {
    state.PauseTiming();
    std::string buf = data;
    state.ResumeTiming();
    fl::Result<Body> body = NewBodyFromString(std::move(buf));
    benchmark::DoNotOptimize(body.value().ContentMD5());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_BodyFromString)->Unit(benchmark::kMillisecond);

// The caller keeps its buffer: the body takes a copy.
void BM_BodyFromBytes(benchmark::State& state) {
  const std::string data = Payload();
  for (auto _ : state) {
    fl::Result<Body> body = NewBodyFromBytes(data);
    benchmark::DoNotOptimize(body.value().ContentMD5());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_BodyFromBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
