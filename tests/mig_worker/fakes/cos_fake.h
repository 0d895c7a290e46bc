// A COS bucket as the COS source sees it: the bucket's own host
// ("<bucket>.cos.localhost:<port>", which libcurl resolves to loopback),
// the x-cos- headers (no class header for STANDARD), the ACL sub-resource
// with its grant list, XML errors, and the request signature checked the
// way the service documents it: the key time must hold the current second,
// "host" must be signed, and the signature over the listed headers and
// parameters must match (otherwise 403 SignatureDoesNotMatch).
#pragma once

#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mig_worker/data_source.h"
#include "mig_worker/source_fake_testutil.h"
#include "qmx/util/util.h"
#include "utils/digest.h"

namespace fl::testing {

// Gives the generic object server the manners of COS by overriding its hooks. Locate splits a
// request into bucket and key, CheckAuth rebuilds the signature and returns an empty text or the
// reason for refusal, and SubResource returns true when it has answered the request itself.
// ObjectHeaders and Error supply the headers and error bodies. Tests may change the grant lists
// and the no-length switch while the server runs, so both are read and written under one mutex.
// CosFake below wraps the server and produces tasks that match it.
class CosFakeServer : public FakeObjectServer {
 public:
  // The adapters' clients keep connections alive; a short idle limit
  // keeps Stop() quick.
  CosFakeServer() { SetKeepAliveTimeout(1); }
  // CosFake::Task hands out this key pair and CheckAuth verifies against it, so both must use
  // these constants.
  static constexpr char kAk[] = "AKIDcosfake";
  static constexpr char kSk[] = "cos-fake-secret";
  static constexpr char kOwnerGrant[] =
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:type=\"CanonicalUser\"><ID>qcs::cam::uin/1:uin/1</ID>"
      "<DisplayName>qcs::cam::uin/1:uin/1</DisplayName></Grantee>"
      "<Permission>FULL_CONTROL</Permission></Grant>";
  // Placed before the owner's grant when an object is public_read. A private object's list holds
  // the owner's grant alone.
  static constexpr char kPublicGrant[] =
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:type=\"Group\"><URI>http://cam.qcloud.com/groups/global/AllUsers</URI></Grantee>"
      "<Permission>READ</Permission></Grant>";

  // Object HEADs and GETs answered without a declared length (chunked), as
  // a proxy or a faulty service may do; ranges are then ignored.
  void SetNoLength(bool on) {
    // Requests are handled on the server's own threads, so a test thread may change this only
    // under the lock.
    std::lock_guard<std::mutex> lock(acl_mu_);
    no_length_ = on;
  }
  // The <Grant> elements answered for `key` instead of those public_read
  // gives.
  void SetGrants(const std::string& key, std::string grants_xml) {
    std::lock_guard<std::mutex> lock(acl_mu_);
    // The key is the object key without its leading slash, and no bucket is recorded. An empty
    // text is a valid entry and yields an empty grant list.
    grants_[key] = std::move(grants_xml);
  }

 protected:
  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    std::string host = req.get_header_value("Host");
    // For "example-bucket-1250000000.cos.localhost:8080" the bucket is the text before ".cos.". A
    // request to the plain "cos.localhost" has no such part and is not located, nor is one for the
    // bare path "/", which names no object.
    size_t at = host.find(".cos.");
    if (at == std::string::npos || req.path.size() < 2) return false;
    *bucket = host.substr(0, at);
    *key = req.path.substr(1);
    return true;
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    res.set_header("x-cos-request-id", "cos-fake-rid");
    // The MD5 of the whole content, whatever part of it the response carries.
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    if (!obj.storage_class.empty()) res.set_header("x-cos-storage-class", obj.storage_class);
    if (!obj.restore.empty()) res.set_header("x-cos-restore", obj.restore);
    for (const auto& [k, v] : obj.user_meta) res.set_header("x-cos-meta-" + k, v);
    res.set_header("Content-Disposition", "attachment");
  }

  // Returning false leaves the request to the ordinary object handling; after true the response is
  // complete.
  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    // ACL requests are left out, so they keep their normal answer while the switch is on. A
    // missing object falls through as well and gets the usual treatment.
    if (obj != nullptr && !req.has_param("acl") && NoLength()) {
      ObjectHeaders(*obj, res);
      res.status = 200;
      // The provider runs after this handler has returned, so it owns a copy of the content
      // instead of pointing into obj.
      auto content = std::make_shared<std::string>(obj->content);
      res.set_chunked_content_provider(
          obj->content_type, [content](size_t offset, httplib::DataSink& sink) {
            // The first call sends everything in one write. An empty object skips the write and
            // goes straight to the end mark.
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
    std::string grants = std::string(obj->public_read ? kPublicGrant : "") + kOwnerGrant;
    {
      std::lock_guard<std::mutex> lock(acl_mu_);
      // A list set by a test replaces the default one completely, the owner's grant included.
      if (auto it = grants_.find(req.path.substr(1)); it != grants_.end()) grants = it->second;
    }
    res.status = 200;
    res.set_content(
        "<AccessControlPolicy><Owner><ID>qcs::cam::uin/1:uin/1</ID></Owner>"
        "<AccessControlList>" +
            grants + "</AccessControlList></AccessControlPolicy>",
        "application/xml");
    return true;
  }

  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    res.status = status;
    res.set_header("x-cos-request-id", "cos-fake-rid");
    // An answer to HEAD has no body, so the client learns of the error from the status and headers
    // alone.
    if (req.method == "HEAD") return;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                        std::string(code) + "</Code><Message>fake " + std::string(code) +
                        "</Message><RequestId>cos-fake-rid</RequestId></Error>",
                    "application/xml");
  }

  // Works in stages: split the header into fields, check the key and times, rebuild the signed
  // text from the request, then compare signatures. Each refusal has its own text, which tells a
  // failing test which stage disagreed.
  std::string CheckAuth(const httplib::Request& req) const override {
    std::map<std::string, std::string> q;
    std::string auth = req.get_header_value("Authorization");
    // Splits "name=value" pairs at "&", each at its first "=", so a value may itself contain "=".
    // An empty header leaves the map empty and is refused by the next check, because a missing
    // field reads as an empty text.
    for (size_t pos = 0; pos <= auth.size();) {
      size_t amp = auth.find('&', pos);
      if (amp == std::string::npos) amp = auth.size();
      std::string pair = auth.substr(pos, amp - pos);
      size_t eq = pair.find('=');
      if (eq != std::string::npos) q[pair.substr(0, eq)] = pair.substr(eq + 1);
      pos = amp + 1;
    }
    if (q["q-sign-algorithm"] != "sha1" || q["q-ak"] != kAk) return "bad algorithm or key";
    long long start = 0, end = 0;
    if (std::sscanf(q["q-key-time"].c_str(), "%lld;%lld", &start, &end) != 2) return "key time";
    const long long now = std::time(nullptr);
    // Both ends of the "start;end" period are inclusive, and the signing time must repeat the key
    // time exactly.
    if (now < start || now > end || q["q-sign-time"] != q["q-key-time"]) return "expired";
    auto enc = [](const std::string& s) { return qmx::util::UriEncode(s, true); };
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // Headers: exactly the listed ones, values from the request.
    std::string headers;
    bool host_signed = false;
    std::string list = q["q-header-list"];
    // Keeps the order in which the client listed the names: "date;host" becomes
    // "date=...&host=...". A listed header that the request lacks contributes an empty value.
    for (size_t pos = 0; pos < list.size();) {
      size_t semi = list.find(';', pos);
      if (semi == std::string::npos) semi = list.size();
      std::string name = list.substr(pos, semi - pos);
      if (name == "host") host_signed = true;
      if (!headers.empty()) headers += "&";
      headers += name + "=" + enc(req.get_header_value(name));
      pos = semi + 1;
    }
    if (!host_signed) return "host not signed";
    // The server has already decoded the parameters, so they are encoded again here. The map sorts
    // them by encoded lower-case name, which makes their order in the URL irrelevant.
    std::map<std::string, std::string> params;
    for (const auto& [k, v] : req.params) params[enc(lower(k))] = enc(v);
    std::string param_text, param_list;
    for (const auto& [k, v] : params) {
      param_text += (param_text.empty() ? "" : "&") + k + "=" + v;
      param_list += (param_list.empty() ? "" : ";") + k;
    }
    // The client's list must name every parameter of the request, so one added after signing is
    // refused. For "?acl" the list is "acl" and the signed text is "acl=".
    if (param_list != q["q-url-param-list"]) return "parameter list";
    // Four lines, each ended by a newline: lower-case method, decoded path, parameters, headers.
    // An empty part still keeps its line.
    std::string http_string =
        lower(req.method) + "\n" + req.path + "\n" + param_text + "\n" + headers + "\n";
    // The signing key is derived from the secret and the key time, and its hex text, not the raw
    // bytes, serves as the key of the second HMAC.
    std::string sign_key = HexEncode(HmacSha1(kSk, q["q-key-time"]));
    std::string sts = "sha1\n" + q["q-key-time"] + "\n" + HexEncode(Sha1(http_string)) + "\n";
    return HexEncode(HmacSha1(sign_key, sts)) == q["q-signature"] ? "" : "signature mismatch";
  }

 private:
  // Takes the lock itself. The mutex is not recursive, so this must not be called while acl_mu_ is
  // held.
  bool NoLength() const {
    std::lock_guard<std::mutex> lock(acl_mu_);
    return no_length_;
  }

  // Guards the two fields below; mutable because the const request hooks lock it too.
  mutable std::mutex acl_mu_;
  bool no_length_ = false;
  std::map<std::string, std::string> grants_;
};

// Owns the server and ties one bucket, one key pair and the endpoint together, so that a task from
// Task() passes the server's signature check.
class CosFake : public SourceFake {
 public:
  static constexpr char kBucket[] = "example-bucket-1250000000";

  std::string Provider() const override { return "COS"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put(kBucket, key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  // The endpoint as the worker hands it to the adapter: the bucket URL.
  std::string BucketUrl() const {
    return "http://" + std::string(kBucket) + ".cos.localhost:" + std::to_string(server_.port());
  }
  // The endpoint as a user configures it (no bucket name).
  std::string RegionEndpoint() const {
    // This host lacks the ".cos." part that Locate looks for, so the bucket name has to be put in
    // front before a request can reach an object.
    return "http://cos.localhost:" + std::to_string(server_.port());
  }
  // The size is taken as given and not compared with the stored object, so a test can state one
  // that differs.
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 1;
    t.SrcEndpoint = BucketUrl();
    t.SrcBucketName = kBucket;
    t.SrcAk = CosFakeServer::kAk;
    t.SrcSk = CosFakeServer::kSk;
    t.SrcStorageClass = "STANDARD";
    t.SrcObjectName = key;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  std::optional<FakeObject> ArchivedObject(bool restored) const override {
    FakeObject o;
    o.storage_class = "ARCHIVE";
    if (restored) {
      // The expiry lies one day ahead, which keeps the restore window open during a test. Without
      // a restore the field stays empty and no x-cos-restore header is sent.
      o.restore = "ongoing-request=\"false\", expiry-date=\"" +
                  mig_worker::FormatRfc1123Gmt(std::time(nullptr) + 86400) + "\"";
    }
    return o;
  }
  std::optional<std::pair<std::string, std::string>> AclResults() const override {
    return std::make_pair(std::string("public-read"), std::string("private"));
  }
  // Gives tests access to SetGrants and SetNoLength, which this class does not forward.
  CosFakeServer& server() { return server_; }

 private:
  CosFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeCosFake() { return std::make_unique<CosFake>(); }

}  // namespace fl::testing
