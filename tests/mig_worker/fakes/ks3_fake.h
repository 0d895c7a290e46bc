// A KS3 store as the KS3 source sees it: virtual-hosted objects
// ("<bucket>.localhost:<port>", which libcurl resolves to loopback), KS3
// headers (x-kss-, or x-amz- names when asked), ACL documents whose public
// grant has no grantee ID or name, and every request's "KSS" signature
// checked against the request as received (method, Date, raw path and the
// "acl" sub-resource), so a request signed for anything other than what was
// sent is refused 403.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mig_worker/data_source.h"
#include "mig_worker/ks3_client.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

inline constexpr const char* kKs3FakeAk = "FAKEKS3AK012345";
inline constexpr const char* kKs3FakeSk = "fakeKs3Secret/0123456789+abcdefghijklm";

class Ks3FakeServer : public FakeObjectServer {
 public:
  // Answer with x-amz- header names instead of x-kss- ones.
  void SetAmzDialect(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    amz_ = on;
  }
  // The permission of a public object's anonymous grant (default READ).
  void SetPublicPermission(std::string p) {
    std::lock_guard<std::mutex> lock(mu_);
    public_permission_ = std::move(p);
  }
  // ACL answers: an error status with an S3-style error document instead of
  // the object's ACL.
  void SetAclError(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    acl_error_ = status;
  }
  // The last ACL request's "Date" header and raw target.
  std::pair<std::string, std::string> LastAclRequest() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_acl_;
  }

 protected:
  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    std::string host(mig_worker::HostWithoutPort(req.get_header_value("Host")));
    const std::string suffix = ".localhost";
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
    *bucket = host.substr(0, host.size() - suffix.size());
    if (req.path.size() < 2) return false;
    *key = req.path.substr(1);
    return true;
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string p = amz_ ? "x-amz-" : "x-kss-";
    res.set_header("Connection", "close");
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    if (!obj.storage_class.empty()) res.set_header(p + "storage-class", obj.storage_class);
    if (!obj.restore.empty()) res.set_header(p + "restore", obj.restore);
    for (const auto& [k, v] : obj.user_meta) res.set_header(p + "meta-" + k, v);
  }

  // Every answer closes its connection: a client's idle kept-alive
  // connection would otherwise hold up Stop() for the server's keep-alive
  // time-out.
  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    FakeObjectServer::Error(req, status, code, res);
    res.set_header("Connection", "close");
  }

  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    if (!req.has_param("acl")) return false;
    std::lock_guard<std::mutex> lock(mu_);
    last_acl_ = {req.get_header_value("Date"), req.target};
    if (acl_error_ != 0 || obj == nullptr) {
      res.status = acl_error_ != 0 ? acl_error_ : 404;
      res.set_header("Connection", "close");
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
                      "<Message>gone</Message><RequestId>ks3-rid</RequestId></Error>",
                      "application/xml");
      return true;
    }
    std::string grants =
        "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:type=\"CanonicalUser\"><ID>owner-id</ID><DisplayName>owner</DisplayName></Grantee>"
        "<Permission>FULL_CONTROL</Permission></Grant>";
    if (obj->public_read) {
      grants += "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xsi:type=\"Group\"><URI>http://acs.ksyun.com/groups/global/AllUsers</URI>"
                "</Grantee><Permission>" + public_permission_ + "</Permission></Grant>";
    }
    res.status = 200;
    res.set_header("Connection", "close");
    res.set_content("<AccessControlPolicy><Owner><ID>owner-id</ID><DisplayName>owner"
                    "</DisplayName></Owner><AccessControlList>" + grants +
                        "</AccessControlList></AccessControlPolicy>",
                    "application/xml");
    return true;
  }

  std::string CheckAuth(const httplib::Request& req) const override {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = std::string("KSS ") + kKs3FakeAk + ":";
    if (!auth.starts_with(prefix)) return "bad credential";
    std::string date = req.get_header_value("Date");
    std::string bare = date.find(", ") == std::string::npos ? date : date.substr(date.find(", ") + 2);
    std::tm tm{};
    if (strptime(bare.c_str(), "%d %b %Y %H:%M:%S GMT", &tm) == nullptr) return "bad date";
    if (std::abs(static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(std::time(nullptr))) >
        900) {
      return "RequestTimeTooSkewed";
    }
    std::string bucket, key;
    if (!Locate(req, &bucket, &key)) return "no bucket";
    size_t q = req.target.find('?');
    std::string resource = "/" + bucket + req.target.substr(0, q);
    if (q != std::string::npos) {
      if (req.target.substr(q + 1) != "acl") return "unexpected query";
      resource += "?acl";
    }
    const std::string want = mig_worker::Ks3Signature(
        kKs3FakeSk, mig_worker::Ks3StringToSign(req.method, req.get_header_value("Content-MD5"),
                                                req.get_header_value("Content-Type"), date, "",
                                                resource));
    return auth == prefix + want ? "" : "SignatureDoesNotMatch";
  }

 private:
  mutable std::mutex mu_;
  bool amz_ = false;
  std::string public_permission_ = "READ";
  int acl_error_ = 0;
  mutable std::pair<std::string, std::string> last_acl_;
};

class Ks3Fake : public SourceFake {
 public:
  std::string Provider() const override { return "KS3"; }
  std::string Start() override { return server_.Start(); }
  // The object list names each object's class; the task takes it from there.
  void Put(const std::string& key, FakeObject obj) override {
    classes_[key] = obj.storage_class.empty() ? "STANDARD" : obj.storage_class;
    server_.Put("src-bucket", key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 7;
    t.SrcAk = kKs3FakeAk;
    t.SrcSk = kKs3FakeSk;
    t.SrcEndpoint = "http://localhost:" + std::to_string(server_.port());
    t.SrcBucketName = "src-bucket";
    t.SrcObjectName = key;
    auto it = classes_.find(key);
    t.SrcStorageClass = it == classes_.end() ? "STANDARD" : it->second;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  std::optional<FakeObject> ArchivedObject(bool restored) const override {
    FakeObject o;
    o.storage_class = "ARCHIVE";
    o.restore = restored ? "ongoing-request=\"false\", expiry-date=\"" +
                               mig_worker::FormatRfc1123Gmt(std::time(nullptr) + 3600) + "\""
                         : "";
    return o;
  }
  std::optional<std::pair<std::string, std::string>> AclResults() const override {
    return std::make_pair(std::string("public-read"), std::string("private"));
  }
  Ks3FakeServer& server() { return server_; }

 private:
  Ks3FakeServer server_;
  std::map<std::string, std::string> classes_;
};

inline std::unique_ptr<SourceFake> MakeKs3Fake() { return std::make_unique<Ks3Fake>(); }

}  // namespace fl::testing
