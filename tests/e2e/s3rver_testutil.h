// s3rver, a real S3 server written for Node, as a child process of a test on
// a free loopback port, with its data in a temporary directory.
//
//   fl::testing::S3rver s3({"src-bucket"});
//   if (!s3.ok()) GTEST_SKIP() / FAIL() << s3.error();   // see Skippable()
//   s3.Put("src-bucket", "a.bin", bytes);
//   task.SrcEndpoint = s3.endpoint();   // http://127.0.0.1:<port>, path style
//
// s3rver is installed by scripts/install-s3rver into .deps/s3rver (or named
// by S3RVER_JS) and runs under `node --openssl-legacy-provider` (NODE_BIN
// overrides node). Its only account has the keys "S3RVER"/"S3RVER". It
// checks V2 signatures but accepts any well-formed SigV4 one, and it answers
// "bytes=0-0" wrongly: it proves addressing, HEAD/GET/Range semantics, XML
// errors and ACL documents, not signatures (the S3 fake checks those).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process_testutil.h"
#include "mig_worker/source_servers_testutil.h"
#include "qmx/http/http.h"

namespace fl::testing {

// A body of `size` bytes made by `fill(offset, buf, n)`, sent without being
// held in memory.
class GeneratedReader final : public qmx::http::ReadCloser {
 public:
  using Fill = std::function<void(int64_t offset, char* buf, size_t n)>;
  GeneratedReader(int64_t size, Fill fill) : size_(size), fill_(std::move(fill)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
    if (k > 0) fill_(pos_, buf, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  void Close() override {}
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
  Fill fill_;
};

class S3rver {
 public:
  static constexpr const char* kKey = "S3RVER";

  explicit S3rver(const std::vector<std::string>& buckets) {
    node_ = FindNode();
    if (node_.empty()) {
      skippable_ = true;
      error_ = "node not found (NODE_BIN or PATH): the s3rver tests need Node.js";
      return;
    }
    const char* env = std::getenv("S3RVER_JS");
    std::string js = env != nullptr && *env != '\0'
                         ? env
                         : FL_SOURCE_DIR "/.deps/s3rver/node_modules/s3rver/bin/s3rver.js";
    if (::access(js.c_str(), R_OK) != 0) {
      error_ = "s3rver not installed at " + js + ": run scripts/install-s3rver";
      return;
    }
    char tmpl[] = "/tmp/fl-s3rver-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const int port = FreePort();
    std::vector<std::string> args = {node_, "--openssl-legacy-provider", js, "-d", dir_,
                                     "-a", "127.0.0.1", "-p", std::to_string(port), "-s"};
    for (const std::string& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    error_ = child_.Start(args, nullptr);
    if (!error_.empty()) return;
    for (int i = 0; i < 500; ++i) {
      if (GetStatus("http://127.0.0.1:" + std::to_string(port) + "/") == 200) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "s3rver did not answer on port " + std::to_string(port);
  }
  ~S3rver() {
    child_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return port_ > 0; }
  // True when the reason is only that node is absent (skip, do not fail).
  bool skippable() const { return skippable_; }
  const std::string& error() const { return error_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return child_.pid(); }

  // Stores an object of `size` bytes from `fill` (unsigned PUT; s3rver lets
  // anonymous requests through). Extra headers such as "x-amz-meta-...".
  std::string Put(const std::string& bucket, const std::string& key, int64_t size,
                  GeneratedReader::Fill fill,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    qmx::http::ClientOptions o;
    o.reuse_connections = false;
    qmx::http::Client client(o);
    qmx::http::Request req;
    req.SetEndpoint(endpoint());
    req.SetMethod("PUT");
    req.SetUri("/" + bucket + "/" + key);
    for (const auto& [k, v] : headers) req.SetHeader(k, v);
    req.SetBody(std::make_shared<GeneratedReader>(size, std::move(fill)));
    req.SetLength(size);
    if (size == 0) req.SetBody(nullptr);
    Result<qmx::http::Response> res = client.Execute(req);
    if (!res.ok()) return res.status().ToString();
    Result<std::string> body = qmx::http::ReadAll(*res->Body());
    res->Body()->Close();
    if (res->StatusCode() != 200) return res->StatusText() + (body.ok() ? " " + *body : "");
    return "";
  }
  std::string Put(const std::string& bucket, const std::string& key, const std::string& content,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto data = std::make_shared<std::string>(content);
    return Put(
        bucket, key, static_cast<int64_t>(content.size()),
        [data](int64_t off, char* buf, size_t n) {
          std::memcpy(buf, data->data() + off, n);
        },
        headers);
  }

 private:
  static std::string FindNode() {
    if (const char* env = std::getenv("NODE_BIN"); env != nullptr && *env != '\0') return env;
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t b = 0;
    while (b <= p.size()) {
      size_t e = p.find(':', b);
      std::string dir = p.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return "";
  }

  ChildProcess child_;
  std::string node_;
  std::string dir_;
  int port_ = 0;
  bool skippable_ = false;
  std::string error_;
};

}  // namespace fl::testing
