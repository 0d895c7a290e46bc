// The data path of a multipart copy, measured on its own: threads that each
// loop over
//   Range GET of one part from an HTTP source (nginx serving a large file)
//   -> the part's bytes in a memory block, MD5 computed as they arrive
//   -> UploadPart with that Content-MD5 to the store simulator.
// Two implementations of the same loop, one per run:
//   --mode=qmx   this program's parts: blocks from a BufferPool, the source
//                read through the exchange layer straight into the block
//                with its MD5 (NewBodyReadInto), and the upload through the
//                store client with the block borrowed as the body;
//   --mode=curl  a minimal reference in bare libcurl: two kept-alive easy
//                handles and one buffer per thread, the MD5 computed in the
//                write callback, the buffer sent by a read callback.
// Each run prints one line of figures (MB/s of payload, CPU seconds of this
// process per GiB, peak RSS); scripts/bench-data-path starts nginx and the
// simulator and alternates the two modes to compare them.
//
// The simulator must run with --allow-anonymous (the reference does not
// sign) and --discard-bodies; it checks every part's Content-MD5, so a
// wrong digest fails the run.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qmx/core/body.h"
#include "qmx/http/http.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/util/util.h"
#include "utils/buffer_pool.h"

namespace {

using namespace fl;
using namespace fl::qmx;

struct Options {
  std::string mode;
  std::string source;  // http://host:port/path of the source file
  int64_t source_size = int64_t{1} << 30;
  std::string store;   // http://host:port of the simulator
  std::string ak = "tavsim-access-key";
  std::string sk = "tavsim-secret-key";
  int threads = 4;
  int parts = 256;
  int64_t part_size = int64_t{8} << 20;
};

constexpr char kBucket[] = "bench";

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Byte range of part `p` (from 1) in the source, cycling through the file.
std::pair<int64_t, int64_t> RangeOf(const Options& o, int p) {
  int64_t parts_in_file = o.source_size / o.part_size;
  int64_t start = ((p - 1) % parts_in_file) * o.part_size;
  return {start, start + o.part_size - 1};
}

// Hands out part numbers 1..parts to the threads; false once one failed.
class Dispatcher {
 public:
  explicit Dispatcher(int parts) : parts_(parts) {}
  int Next() {
    int p = next_++;
    return (p <= parts_ && !failed_) ? p : 0;
  }
  void Fail(const std::string& why) {
    if (!failed_.exchange(true)) std::fprintf(stderr, "data_path_bench: %s\n", why.c_str());
  }
  bool failed() const { return failed_; }

 private:
  const int parts_;
  std::atomic<int> next_{1};
  std::atomic<bool> failed_{false};
};

// ---- this program's data path ----

bool RunQmx(const Options& o, Dispatcher& d) {
  http::InitClient(/*redirect_disabled=*/true);
  auto client = tav::NewClientWithConfig({o.ak, o.sk, o.store, true});
  if (!client.ok()) {
    d.Fail(client.status().ToString());
    return false;
  }
  auto init = tav::api::InitiateMultipartUpload(**client, kBucket, "qmx", "", nullptr);
  if (!init.ok()) {
    d.Fail("initiate: " + init.status().ToString());
    return false;
  }
  // The byte budget of the transfer: one block per thread.
  auto pool = BufferPool::Create(static_cast<size_t>(o.part_size),
                                 static_cast<uint64_t>(o.part_size) * o.threads);
  if (!pool.ok()) {
    d.Fail(pool.status().ToString());
    return false;
  }
  http::Request source;
  source.SetEndpoint(o.source.substr(0, o.source.find('/', o.source.find("://") + 3)));
  const std::string path = o.source.substr(source.Endpoint().size());

  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      for (int p = d.Next(); p > 0; p = d.Next()) {
        Result<PooledBuffer> block = (*pool)->Acquire();
        if (!block.ok()) return d.Fail(block.status().ToString());
        auto [first, last] = RangeOf(o, p);
        http::Request get = source;
        get.SetMethod("GET");
        get.SetUri(path);
        get.SetHeader("Host", get.Host());
        get.SetHeader("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        get.SetTimeout(1200);
        Result<http::Response> resp = http::Execute(get);
        if (!resp.ok()) return d.Fail("source GET: " + resp.status().ToString());
        if (resp->StatusCode() != 206) {
          resp->Body()->Close();
          return d.Fail("source GET: status " + resp->StatusText());
        }
        Result<Body> body = NewBodyReadInto(*resp->Body(), block->span(), o.part_size);
        resp->Body()->Close();
        if (!body.ok()) return d.Fail("source read: " + body.status().ToString());
        auto etag = tav::api::UploadPart(**client, kBucket, "qmx", init->UploadId, p, &*body,
                                         nullptr);
        if (!etag.ok()) return d.Fail("UploadPart: " + etag.status().ToString());
      }
    });
  }
  for (auto& th : threads) th.join();
  return !d.failed();
}

// ---- the bare libcurl reference ----

struct Md5Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Md5Ctx() { EVP_MD_CTX_free(ctx); }
};

struct GetSink {
  char* buf;
  size_t cap;
  size_t len = 0;
  EVP_MD_CTX* md5;
};

size_t WriteIntoBuffer(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<GetSink*>(user);
  size_t k = size * n;
  if (s->len + k > s->cap) return 0;  // more than asked for: abort
  std::memcpy(s->buf + s->len, data, k);
  EVP_DigestUpdate(s->md5, s->buf + s->len, k);
  s->len += k;
  return k;
}

struct PutSource {
  const char* buf;
  size_t len;
  size_t pos = 0;
};

size_t ReadFromBuffer(char* out, size_t size, size_t n, void* user) {
  auto* s = static_cast<PutSource*>(user);
  size_t k = std::min(size * n, s->len - s->pos);
  std::memcpy(out, s->buf + s->pos, k);
  s->pos += k;
  return k;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string Base64Md5(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  char out[32];
  int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), md, static_cast<int>(len));
  return std::string(out, static_cast<size_t>(w));
}

bool RunCurl(const Options& o, Dispatcher& d) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string object = o.store + "/" + kBucket + "/curl";
  std::string upload_id;
  {
    CURL* h = curl_easy_init();
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, (object + "?uploads=").c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (rc != CURLE_OK || !j.is_object() || !j.contains("uploadId")) {
      d.Fail("initiate: " + answer);
      return false;
    }
    upload_id = j["uploadId"].get<std::string>();
  }
  const EVP_MD* md5 = EVP_md5();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      std::unique_ptr<char[]> buf(new char[static_cast<size_t>(o.part_size)]);
      CURL* get = curl_easy_init();
      CURL* put = curl_easy_init();
      Md5Ctx ctx;
      GetSink sink{buf.get(), static_cast<size_t>(o.part_size), 0, ctx.ctx};
      curl_easy_setopt(get, CURLOPT_URL, o.source.c_str());
      curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, WriteIntoBuffer);
      curl_easy_setopt(get, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(put, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(put, CURLOPT_READFUNCTION, ReadFromBuffer);
      curl_easy_setopt(put, CURLOPT_WRITEFUNCTION, Discard);
      for (int p = d.Next(); p > 0; p = d.Next()) {
        auto [first, last] = RangeOf(o, p);
        std::string range = std::to_string(first) + "-" + std::to_string(last);
        sink.len = 0;
        EVP_DigestInit_ex2(ctx.ctx, md5, nullptr);
        curl_easy_setopt(get, CURLOPT_RANGE, range.c_str());
        long code = 0;
        if (curl_easy_perform(get) != CURLE_OK ||
            curl_easy_getinfo(get, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 206 ||
            sink.len != static_cast<size_t>(o.part_size)) {
          d.Fail("reference GET failed");
          break;
        }
        std::string md = "Content-MD5: " + Base64Md5(ctx.ctx);
        curl_slist* headers = curl_slist_append(nullptr, md.c_str());
        headers = curl_slist_append(headers, "Expect:");
        PutSource src{buf.get(), sink.len};
        std::string url = object + "?uploadId=" + upload_id + "&partNumber=" + std::to_string(p);
        curl_easy_setopt(put, CURLOPT_URL, url.c_str());
        curl_easy_setopt(put, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(put, CURLOPT_READDATA, &src);
        curl_easy_setopt(put, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sink.len));
        CURLcode rc = curl_easy_perform(put);
        code = 0;
        curl_easy_getinfo(put, CURLINFO_RESPONSE_CODE, &code);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK || code != 200) {
          d.Fail("reference UploadPart failed: status " + std::to_string(code));
          break;
        }
      }
      curl_easy_cleanup(get);
      curl_easy_cleanup(put);
    });
  }
  for (auto& th : threads) th.join();
  return !d.failed();
}

bool Flag(const char* arg, const char* name, std::string* out) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *out = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Flag(argv[i], "--mode", &o.mode)) continue;
    if (Flag(argv[i], "--source", &o.source)) continue;
    if (Flag(argv[i], "--store", &o.store)) continue;
    if (Flag(argv[i], "--ak", &o.ak)) continue;
    if (Flag(argv[i], "--sk", &o.sk)) continue;
    if (Flag(argv[i], "--source-size", &v)) o.source_size = std::atoll(v.c_str());
    else if (Flag(argv[i], "--threads", &v)) o.threads = std::atoi(v.c_str());
    else if (Flag(argv[i], "--parts", &v)) o.parts = std::atoi(v.c_str());
    else if (Flag(argv[i], "--part-size", &v)) o.part_size = std::atoll(v.c_str());
    else {
      std::fprintf(stderr, "data_path_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if ((o.mode != "qmx" && o.mode != "curl") || o.source.empty() || o.store.empty() ||
      o.threads < 1 || o.parts < 1 || o.part_size < 1 || o.source_size < o.part_size) {
    std::fprintf(stderr,
                 "usage: data_path_bench --mode=qmx|curl --source=URL --store=URL "
                 "[--source-size=N] [--threads=4] [--parts=256] [--part-size=8388608]\n");
    return 2;
  }
  Dispatcher d(o.parts);
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = o.mode == "qmx" ? RunQmx(o, d) : RunCurl(o, d);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  if (!ok) return 1;
  const double bytes = static_cast<double>(o.parts) * static_cast<double>(o.part_size);
  const double gib = bytes / static_cast<double>(int64_t{1} << 30);
  std::printf("mode=%s threads=%d parts=%d part_size=%lld MBps=%.1f cpu_s_per_GiB=%.3f "
              "wall_s=%.2f peak_rss_MiB=%.1f\n",
              o.mode.c_str(), o.threads, o.parts, static_cast<long long>(o.part_size),
              bytes / wall / 1e6, cpu / gib, wall, PeakRssMiB());
  return 0;
}
