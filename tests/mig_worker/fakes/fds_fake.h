// An FDS bucket as the FDS source sees it on a loopback endpoint: path-style
// addressing ("/<bucket>/<key>"), the metadata call "GET ...?metadata"
// answered with the object's headers and its length in
// "x-xiaomi-meta-content-length", plain-text errors, and the Galaxy-V2
// signature checked on every request (signed resource: the decoded path
// plus the sub-resources), so a wrongly signed request gets 403.
//
// The check is written here from the algorithm, not with the client's
// signer, so the two must agree independently.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mig_worker/data_source.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

inline constexpr char kFdsFakeBucket[] = "fds-src-bucket";
inline constexpr char kFdsFakeAk[] = "FDSFAKEAPPKEY";
inline constexpr char kFdsFakeSk[] = "fds/fake+app=secret";

class FdsFakeServer : public FakeObjectServer {
 protected:
  // The cached client would otherwise keep its connection open, and the
  // server's stop would wait out the idle connection's keep-alive time.
  static void CloseAfter(httplib::Response& res) { res.set_header("Connection", "close"); }

  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    if (req.path.size() < 2) return false;
    size_t slash = req.path.find('/', 1);
    if (slash == std::string::npos || slash + 1 >= req.path.size()) return false;
    *bucket = req.path.substr(1, slash - 1);
    *key = req.path.substr(slash + 1);
    return true;
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    CloseAfter(res);
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    if (!obj.storage_class.empty()) res.set_header("x-xiaomi-storage-class", obj.storage_class);
    for (const auto& [name, value] : obj.user_meta) res.set_header("x-xiaomi-meta-" + name, value);
  }

  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    if (!req.has_param("metadata")) return false;
    if (obj == nullptr) {
      Error(req, 404, "NoSuchObject", res);
      return true;
    }
    res.status = 200;
    // The object's own headers replace the defaults of the same name.
    httplib::Response defaults;
    ObjectHeaders(*obj, defaults);
    defaults.set_header("x-xiaomi-meta-content-length", std::to_string(obj->content.size()));
    for (const auto& [name, value] : defaults.headers) {
      if (obj->headers.count(name) == 0) res.set_header(name, value);
    }
    for (const auto& [name, value] : obj->headers) res.set_header(name, value);
    res.set_content("", obj->content_type);
    return true;
  }

  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    CloseAfter(res);
    res.status = status;
    if (req.method != "HEAD") res.set_content("fds fake: " + std::string(code), "text/plain");
  }

  std::string CheckAuth(const httplib::Request& req) const override {
    const std::string date = req.get_header_value("Date");
    Result<int64_t> when = mig_worker::ParseRfc1123Gmt(date);
    if (!when.ok() || std::llabs(*when - static_cast<int64_t>(std::time(nullptr))) > 900) {
      return "missing or skewed Date: " + date;
    }
    std::string resource = req.path;  // decoded by the server
    if (req.has_param("metadata")) resource += "?metadata";
    std::string sts = req.method + "\n" + req.get_header_value("Content-MD5") + "\n" +
                      req.get_header_value("Content-Type") + "\n" + date + "\n" + resource;
    std::string want = std::string("Galaxy-V2 ") + kFdsFakeAk + ":" +
                       Base64Encode(HmacSha1(kFdsFakeSk, sts));
    if (req.get_header_value("Authorization") != want) return "signature mismatch";
    return "";
  }
};

class FdsFake : public SourceFake {
 public:
  std::string Provider() const override { return "FDS"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put(kFdsFakeBucket, key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 5;
    t.SrcAk = kFdsFakeAk;
    t.SrcSk = kFdsFakeSk;
    t.SrcEndpoint = server_.endpoint();
    t.SrcBucketName = kFdsFakeBucket;
    t.SrcObjectName = key;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  FdsFakeServer& server() { return server_; }

 private:
  FdsFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeFdsFake() { return std::make_unique<FdsFake>(); }

}  // namespace fl::testing
