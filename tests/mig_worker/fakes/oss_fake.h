// An OSS bucket as the OSS source sees it: virtual-hosted requests
// ("<bucket>.localhost:<port>", which libcurl resolves to loopback) or
// path-style ones on an IP endpoint, the x-oss- headers, the ACL
// sub-resource with its canned value, XML errors, and the header signature
// V1 checked the way the service documents it (a wrongly signed request, or
// one dated more than 15 minutes off, gets 403 SignatureDoesNotMatch).
#pragma once

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mig_worker/data_source.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

class OssFakeServer : public FakeObjectServer {
 public:
  // The adapters' clients keep connections alive; a short idle limit
  // keeps Stop() quick.
  OssFakeServer() { SetKeepAliveTimeout(1); }
  static constexpr char kAk[] = "oss-fake-ak";
  static constexpr char kSk[] = "oss-fake-secret/+=";
  static constexpr char kNoClass[] = "<none>";

  // Object HEADs and GETs answered without a declared length (chunked), as
  // a proxy or a faulty service may do; ranges are then ignored.
  void SetNoLength(bool on) {
    std::lock_guard<std::mutex> lock(acl_mu_);
    no_length_ = on;
  }
  // The ACL value answered for `key` instead of the one public_read gives
  // ("default", "public-read-write", ...).
  void SetAcl(const std::string& key, std::string acl) {
    std::lock_guard<std::mutex> lock(acl_mu_);
    acl_[key] = std::move(acl);
  }

 protected:
  static bool IsIp(const std::string& host) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }
  static std::string HostName(const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    return host.substr(0, host.find(':'));
  }

  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    std::string host = HostName(req);
    std::string path = req.path.empty() ? "/" : req.path.substr(1);
    if (IsIp(host)) {
      size_t slash = path.find('/');
      if (slash == std::string::npos) return false;
      *bucket = path.substr(0, slash);
      *key = path.substr(slash + 1);
    } else {
      size_t dot = host.find('.');
      if (dot == std::string::npos) return false;
      *bucket = host.substr(0, dot);
      *key = path;
    }
    return !key->empty();
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    res.set_header("x-oss-request-id", "oss-fake-rid");
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    // OSS names the class of every object; kNoClass sends none (a faulty
    // answer).
    if (obj.storage_class != kNoClass) {
      res.set_header("x-oss-storage-class",
                     obj.storage_class.empty() ? "Standard" : obj.storage_class);
    }
    if (!obj.restore.empty()) res.set_header("x-oss-restore", obj.restore);
    for (const auto& [k, v] : obj.user_meta) res.set_header("x-oss-meta-" + k, v);
    res.set_header("Cache-Control", "max-age=60");
    res.set_header("Content-MD5", Base64Encode(Md5(obj.content)));
  }

  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    if (obj != nullptr && !req.has_param("acl") && NoLength()) {
      ObjectHeaders(*obj, res);
      res.status = 200;
      auto content = std::make_shared<std::string>(obj->content);
      res.set_chunked_content_provider(
          obj->content_type, [content](size_t offset, httplib::DataSink& sink) {
            if (offset < content->size()) {
              sink.write(content->data() + offset, content->size() - offset);
            }
            sink.done();
            return true;
          });
      return true;
    }
    if (!req.has_param("acl")) return false;
    if (obj == nullptr) {
      Error(req, 404, "NoSuchKey", res);
      return true;
    }
    std::string bucket, key;
    Locate(req, &bucket, &key);
    std::string grant = obj->public_read ? "public-read" : "private";
    {
      std::lock_guard<std::mutex> lock(acl_mu_);
      if (auto it = acl_.find(key); it != acl_.end()) grant = it->second;
    }
    res.status = 200;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy><Owner><ID>1</ID>"
        "<DisplayName>1</DisplayName></Owner><AccessControlList><Grant>" +
            grant + "</Grant></AccessControlList></AccessControlPolicy>",
        "application/xml");
    return true;
  }

  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    res.status = status;
    res.set_header("x-oss-request-id", "oss-fake-rid");
    if (req.method == "HEAD") return;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                        std::string(code) + "</Code><Message>fake " + std::string(code) +
                        "</Message><RequestId>oss-fake-rid</RequestId></Error>",
                    "application/xml");
  }

  // The documented V1 check: VERB, Content-MD5, Content-Type, Date (or
  // x-oss-date), the x-oss- headers and "/bucket/key" with the
  // sub-resources.
  std::string CheckAuth(const httplib::Request& req) const override {
    std::string date = req.get_header_value("Date");
    std::map<std::string, std::string> oss;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("x-oss-")) oss[lower] = value;
    }
    if (oss.count("x-oss-date")) date = oss["x-oss-date"];
    auto when = mig_worker::ParseRfc1123Gmt(date);
    if (!when.ok()) return "bad date";
    if (std::abs(*when - static_cast<int64_t>(std::time(nullptr))) > 900) return "skewed date";
    std::string bucket, key;
    if (!Locate(req, &bucket, &key)) bucket.clear();
    std::string sts = req.method + "\n" + req.get_header_value("Content-MD5") + "\n" +
                      req.get_header_value("Content-Type") + "\n" + date + "\n";
    for (const auto& [n, v] : oss) sts += n + ":" + v + "\n";
    sts += "/" + bucket + "/" + key;
    if (req.has_param("acl")) sts += "?acl";
    std::string want = "OSS " + std::string(kAk) + ":" + Base64Encode(HmacSha1(kSk, sts));
    return req.get_header_value("Authorization") == want ? "" : "signature mismatch";
  }

 private:
  bool NoLength() const {
    std::lock_guard<std::mutex> lock(acl_mu_);
    return no_length_;
  }

  mutable std::mutex acl_mu_;
  bool no_length_ = false;
  std::map<std::string, std::string> acl_;
};

class OssFake : public SourceFake {
 public:
  static constexpr char kBucket[] = "example-bucket";

  std::string Provider() const override { return "OSS"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put(kBucket, key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 2;
    // A host name, so requests are virtual-hosted as on the service.
    t.SrcEndpoint = "http://localhost:" + std::to_string(server_.port());
    t.SrcBucketName = kBucket;
    t.SrcAk = OssFakeServer::kAk;
    t.SrcSk = OssFakeServer::kSk;
    t.SrcStorageClass = "Standard";
    t.SrcObjectName = key;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  std::optional<FakeObject> ArchivedObject(bool restored) const override {
    FakeObject o;
    o.storage_class = "Archive";
    if (restored) {
      o.restore = "ongoing-request=\"false\", expiry-date=\"" +
                  mig_worker::FormatRfc1123Gmt(std::time(nullptr) + 86400) + "\"";
    }
    return o;
  }
  std::optional<std::pair<std::string, std::string>> AclResults() const override {
    return std::make_pair(std::string("public-read"), std::string("private"));
  }
  OssFakeServer& server() { return server_; }

 private:
  OssFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeOssFake() { return std::make_unique<OssFake>(); }

}  // namespace fl::testing
