// The wire work of copying small objects, and nothing else: the yardstick
// the worker's per-object cost is measured against (scripts/bench-small-objects).
// Built on bare libcurl and OpenSSL only, none of this program's code.
//
// Per object, on one of --threads threads:
//   source: HEAD, then GET into a buffer (MD5 computed as the bytes arrive),
//           each on a fresh connection with "Connection: close";
//   store:  PUT with Content-MD5, then the read-back HEAD, on one kept-alive
//           connection per thread.
// The store must accept unsigned requests (tav-sim --allow-anonymous).
//
//   small_object_reference --urls=FILE --store=http://127.0.0.1:PORT
//       [--bucket=B] [--prefix=P] [--threads=16]
// FILE holds one source URL per line; the destination key is P followed by
// the URL's last path segment. Prints one line of figures: objects, seconds,
// objects/s, CPU microseconds of this process per object, failures.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string urls;
  std::string store;
  std::string bucket = "bench";
  std::string prefix = "ref/";
  int threads = 16;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

struct Download {
  std::string body;
  EVP_MD_CTX* md5 = nullptr;
};

size_t WriteBody(char* p, size_t size, size_t n, void* ud) {
  auto* d = static_cast<Download*>(ud);
  d->body.append(p, size * n);
  EVP_DigestUpdate(d->md5, p, size * n);
  return size * n;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Upload {
  const std::string* body;
  size_t off = 0;
};

size_t ReadBody(char* p, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upload*>(ud);
  const size_t k = std::min(size * n, u->body->size() - u->off);
  std::memcpy(p, u->body->data() + u->off, k);
  u->off += k;
  return k;
}

long Status(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// One object end to end; false on any failure.
bool CopyOne(CURL* src, CURL* dst, const Options& o, const std::string& url, Download* d,
             curl_slist* close_hdr) {
  // Source HEAD on a fresh connection.
  curl_easy_reset(src);
  curl_easy_setopt(src, CURLOPT_URL, url.c_str());
  curl_easy_setopt(src, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(src, CURLOPT_HTTPHEADER, close_hdr);
  curl_easy_setopt(src, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(src, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(src, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(src) != CURLE_OK || Status(src) != 200) return false;
  curl_off_t len = -1;
  curl_easy_getinfo(src, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);

  // Source GET on another fresh connection, hashed as it arrives.
  d->body.clear();
  if (len > 0) d->body.reserve(static_cast<size_t>(len));
  EVP_DigestInit_ex(d->md5, EVP_md5(), nullptr);
  curl_easy_setopt(src, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(src, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(src, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(src, CURLOPT_WRITEDATA, d);
  if (curl_easy_perform(src) != CURLE_OK || Status(src) != 200) return false;
  if (len >= 0 && d->body.size() != static_cast<size_t>(len)) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_DigestFinal_ex(d->md5, md, &mdlen);

  // Store PUT with Content-MD5, on the thread's kept-alive connection.
  const size_t slash = url.rfind('/');
  const std::string key = o.prefix + url.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string dst_url = o.store + "/" + o.bucket + "/" + key;
  const std::string md5_hdr = "Content-MD5: " + Base64(md, mdlen);
  curl_slist* hdrs = curl_slist_append(nullptr, md5_hdr.c_str());
  hdrs = curl_slist_append(hdrs, "Content-Type: application/octet-stream");
  hdrs = curl_slist_append(hdrs, "x-qmx-storage-class: STANDARD");
  hdrs = curl_slist_append(hdrs, "Expect:");
  Upload up{&d->body};
  curl_easy_setopt(dst, CURLOPT_URL, dst_url.c_str());
  curl_easy_setopt(dst, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(dst, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(dst, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(d->body.size()));
  curl_easy_setopt(dst, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(dst, CURLOPT_READDATA, &up);
  curl_easy_setopt(dst, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(dst, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(dst, CURLOPT_NOSIGNAL, 1L);
  const bool put_ok = curl_easy_perform(dst) == CURLE_OK && Status(dst) == 200;
  curl_slist_free_all(hdrs);
  if (!put_ok) return false;

  // The read-back HEAD on the same connection.
  curl_easy_setopt(dst, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(dst, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(dst, CURLOPT_NOBODY, 1L);
  if (curl_easy_perform(dst) != CURLE_OK || Status(dst) != 200) return false;
  curl_off_t stored = -1;
  curl_easy_getinfo(dst, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stored);
  return stored == static_cast<curl_off_t>(d->body.size());
}

bool Flag(const char* arg, const char* name, std::string* out) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *out = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Flag(argv[i], "--urls", &o.urls) || Flag(argv[i], "--store", &o.store) ||
        Flag(argv[i], "--bucket", &o.bucket) || Flag(argv[i], "--prefix", &o.prefix)) {
    } else if (Flag(argv[i], "--threads", &v)) {
      o.threads = std::max(1, std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr, "small_object_reference: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (o.urls.empty() || o.store.empty()) {
    std::fprintf(stderr, "usage: small_object_reference --urls=FILE --store=URL [--threads=N]\n");
    return 2;
  }
  std::vector<std::string> urls;
  std::ifstream in(o.urls);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) urls.push_back(line);
  }
  if (urls.empty()) {
    std::fprintf(stderr, "small_object_reference: no URL in %s\n", o.urls.c_str());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      CURL* src = curl_easy_init();
      CURL* dst = curl_easy_init();
      curl_slist* close_hdr = curl_slist_append(nullptr, "Connection: close");
      Download d;
      d.md5 = EVP_MD_CTX_new();
      for (size_t i; (i = next.fetch_add(1)) < urls.size();) {
        if (!CopyOne(src, dst, o, urls[i], &d, close_hdr)) {
          if (failed.fetch_add(1) < 5) std::fprintf(stderr, "failed: %s\n", urls[i].c_str());
        }
      }
      EVP_MD_CTX_free(d.md5);
      curl_slist_free_all(close_hdr);
      curl_easy_cleanup(dst);
      curl_easy_cleanup(src);
    });
  }
  for (std::thread& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const double n = static_cast<double>(urls.size());
  std::printf(
      "mode=reference objects=%zu secs=%.3f objects_per_s=%.1f cpu_us_per_object=%.1f failed=%d\n",
      urls.size(), secs, n / secs, cpu / n * 1e6, failed.load());
  curl_global_cleanup();
  return failed.load() == 0 ? 0 : 1;
}
