// An S3 store as the S3 source sees it: objects addressed virtual-hosted
// ("<bucket>.s3.localhost:<port>", which libcurl resolves to loopback) or
// path style ("127.0.0.1:<port>/<bucket>/<key>"), S3 headers and ACL
// documents, and every request's SigV4 signature checked against the
// request as received (host, raw path, query, signed headers, payload hash),
// so a request signed for anything other than what was sent is refused 403.
#pragma once

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mig_worker/data_source.h"
#include "mig_worker/s3_client.h"
#include "mig_worker/s3_signer.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

// Lets tests run the S3 source against a loopback server that answers like S3 and hands out a task
// whose credentials, region and bucket match it. S3Fake stores objects in one bucket and builds
// the task; S3FakeServer supplies the S3-specific steps that its base server calls for a request:
// finding the object, checking the signature, answering ACL reads, adding headers and shaping
// errors. The grant, the forced ACL error and the extra headers may be changed by a test while
// requests are being answered, so grant_mu_ guards them all. Signing goes through the same
// mig_worker helpers that the client code offers, but is fed with what arrived.
inline constexpr const char* kS3FakeAk = "FAKES3AK0123456789";
inline constexpr const char* kS3FakeSk = "fakeS3/secret+key0123456789abcdefghijkl";
// Used in three places that must agree: the task given to the client, the credential scope
// compared in CheckAuth, and the derivation of the signing key.
inline constexpr const char* kS3FakeRegion = "us-west-2";
// The leading dot is part of the suffix, so cutting it off a host leaves the bare bucket name:
// "src-bucket.s3.localhost" gives "src-bucket".
inline constexpr const char* kS3FakeVhostSuffix = ".s3.localhost";

// Splits a raw query ("a=1&acl") into unescaped pairs.
inline std::vector<std::pair<std::string, std::string>> SplitRawQuery(std::string_view q) {
  // Pairs keep their order and repeats, which a map would lose. "a=1&acl" gives ("a","1") and
  // ("acl",""): a name without "=" gets an empty value, so the canonical request can still carry
  // it.
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    // Only the first "=" splits, so "k=a=b" gives the value "a=b".
    size_t eq = item.find('=');
    std::string name(item.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    // Unescaping comes after splitting, so an escaped "&" or "=" inside a value cannot be taken
    // for a separator. The flag true also turns "+" into a space.
    out.emplace_back(httplib::detail::decode_url(name, true),
                     httplib::detail::decode_url(value, true));
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

class S3FakeServer : public FakeObjectServer {
 public:
  // The AllUsers READ grant of a public object; tests change it to probe
  // the ACL rule (e.g. FULL_CONTROL, another group).
  void SetPublicGrant(std::string type, std::string uri, std::string permission) {
    // The three parts change under one lock, so an ACL answer cannot mix an old type with a new
    // URI or permission.
    std::lock_guard<std::mutex> lock(grant_mu_);
    grant_type_ = std::move(type);
    grant_uri_ = std::move(uri);
    grant_permission_ = std::move(permission);
  }
  // ACL answers: this error status (0: the object's ACL).
  void SetAclError(int status) {
    std::lock_guard<std::mutex> lock(grant_mu_);
    acl_error_ = status;
  }
  // Extra headers on every object answer (Cache-Control...), or none.
  void SetExtraHeaders(std::vector<std::pair<std::string, std::string>> h) {
    std::lock_guard<std::mutex> lock(grant_mu_);
    extra_headers_ = std::move(h);
  }

 protected:
  // Tries the virtual-hosted form first, then path style. Returns false when no key is named, and
  // then the outputs may be partly filled: a virtual host with path "/" has already set the
  // bucket.
  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    std::string host(mig_worker::HostWithoutPort(req.get_header_value("Host")));
    std::string path = req.path;
    // Strictly longer than the suffix, so the bucket taken from the host has at least one
    // character.
    if (host.size() > std::strlen(kS3FakeVhostSuffix) &&
        host.ends_with(kS3FakeVhostSuffix)) {
      *bucket = host.substr(0, host.size() - std::strlen(kS3FakeVhostSuffix));
      if (path.size() < 2) return false;
      *key = path.substr(1);
      return true;
    }
    // For "/src-bucket/a/b" the search from index 1 skips the leading slash and stops at 11,
    // giving bucket "src-bucket" and key "a/b". Later slashes belong to the key; "/src-bucket/"
    // has an empty key and is refused.
    size_t slash = path.find('/', 1);
    if (slash == std::string::npos || slash + 1 >= path.size()) return false;
    *bucket = path.substr(1, slash - 1);
    *key = path.substr(slash + 1);
    return true;
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    res.set_header("Connection", "close");
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    // The ETag is the hex MD5 of the whole stored content, inside double quotes that are part of
    // the header value.
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    res.set_header("x-amz-request-id", "fake-s3-request");
    // Storage class and restore status are sent only when the object has them, so a plain object
    // shows the client neither header.
    if (!obj.storage_class.empty()) res.set_header("x-amz-storage-class", obj.storage_class);
    if (!obj.restore.empty()) res.set_header("x-amz-restore", obj.restore);
    for (const auto& [k, v] : obj.user_meta) res.set_header("x-amz-meta-" + k, v);
    std::lock_guard<std::mutex> lock(grant_mu_);
    // httplib's set_header adds rather than replaces, so an extra header named like one set above
    // is sent beside it.
    for (const auto& [k, v] : extra_headers_) res.set_header(k, v);
  }

  // Every answer closes its connection: a client's idle kept-alive
  // connection would otherwise hold up Stop() for the server's keep-alive
  // time-out.
  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    FakeObjectServer::Error(req, status, code, res);
    res.set_header("Connection", "close");
  }

  // Returns true once the response is complete and false when the request is not an ACL read,
  // which leaves the answer to the caller.
  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    if (!req.has_param("acl")) return false;
    {
      // The inner braces release grant_mu_ before the public-grant branch locks it again;
      // std::mutex is not recursive, so one lock held over the whole method would deadlock there.
      // Error runs with the lock held and so must not take it.
      std::lock_guard<std::mutex> lock(grant_mu_);
      // Tested before the object is looked at, so a forced error also answers for an absent key.
      // The code stays "AccessDenied" whatever the status, 500 included.
      if (acl_error_ != 0) {
        Error(req, acl_error_, "AccessDenied", res);
        return true;
      }
    }
    if (obj == nullptr) {
      Error(req, 404, "NoSuchKey", res);
      return true;
    }
    // The owner's grant is in each ACL, so a private object still yields a well-formed list with
    // one entry, and a public object yields two.
    std::string grants =
        "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:type=\"CanonicalUser\"><ID>owner-id</ID><DisplayName>owner</DisplayName></Grantee>"
        "<Permission>FULL_CONTROL</Permission></Grant>";
    if (obj->public_read) {
      std::lock_guard<std::mutex> lock(grant_mu_);
      grants += "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xsi:type=\"" + grant_type_ + "\"><URI>" + grant_uri_ + "</URI></Grantee>"
                "<Permission>" + grant_permission_ + "</Permission></Grant>";
    }
    res.status = 200;
    res.set_header("Connection", "close");
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>owner-id</ID>"
        "<DisplayName>owner</DisplayName></Owner><AccessControlList>" + grants +
            "</AccessControlList></AccessControlPolicy>",
        "application/xml");
    return true;
  }

  // Returns an empty string for a good signature and otherwise the reason. Cheap checks on form,
  // scope and time come first; the signature is then rebuilt from the received request and
  // compared.
  std::string CheckAuth(const httplib::Request& req) const override {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = std::string("AWS4-HMAC-SHA256 Credential=") + kS3FakeAk + "/";
    if (!auth.starts_with(prefix)) return "bad credential";
    size_t sh = auth.find(", SignedHeaders="), sig = auth.find(", Signature=");
    if (sh == std::string::npos || sig == std::string::npos) return "malformed authorization";
    const std::string scope = auth.substr(prefix.size(), sh - prefix.size());
    // 16 is the length of ", SignedHeaders=" and 12 that of ", Signature=", so both offsets must
    // change together with those literals.
    const std::string signed_headers = auth.substr(sh + 16, sig - sh - 16);
    const std::string signature = auth.substr(sig + 12);
    const std::string amz_date = req.get_header_value("x-amz-date");
    // With the date "20240315T080910Z" the scope must be "20240315/us-west-2/s3/aws4_request". Its
    // day comes from the same header, so a scope from another day fails.
    if (amz_date.size() != 16 || scope != amz_date.substr(0, 8) + "/" + kS3FakeRegion +
                                              "/s3/aws4_request") {
      return "bad scope";
    }
    std::tm tm{};
    if (strptime(amz_date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return "bad date";
    // Fifteen minutes either way are allowed. timegm reads the parsed time as UTC, so the
    // machine's time zone does not matter.
    if (std::abs(static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(std::time(nullptr))) >
        900) {
      return "RequestTimeTooSkewed";
    }
    mig_worker::SigV4Request s;
    s.method = req.method;
    // req.target is still escaped as it was sent, while httplib decodes req.path; signing over the
    // decoded path would hide an escaping mistake in the client.
    size_t q = req.target.find('?');
    s.canonical_uri = req.target.substr(0, q);
    if (q != std::string::npos) s.query = SplitRawQuery(std::string_view(req.target).substr(q + 1));
    std::vector<std::string> names;
    // The added ";" ends the last name too, so the loop needs no special case: "host;x-amz-date;"
    // gives two names.
    std::string list = signed_headers + ";";
    for (size_t b = 0, e; (e = list.find(';', b)) != std::string::npos; b = e + 1) {
      names.push_back(list.substr(b, e - b));
    }
    // An exact comparison, so signed names must be in lower case, though has_header ignores case.
    auto is_signed = [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    };
    for (const std::string& name : names) {
      if (!req.has_header(name)) return "signed header " + name + " missing";
      s.headers.emplace_back(name, req.get_header_value(name));
    }
    for (const char* must : {"host", "x-amz-content-sha256", "x-amz-date"}) {
      if (!is_signed(must)) return std::string(must) + " not signed";
    }
    // A Range is optional, but once sent it has to be covered by the signature.
    if (req.has_header("Range") && !is_signed("range")) return "range not signed";
    s.payload_hash = req.get_header_value("x-amz-content-sha256");
    const std::string key = mig_worker::SigV4SigningKey(kS3FakeSk, amz_date.substr(0, 8), kS3FakeRegion);
    const std::string want = HexEncode(HmacSha256(
        key, mig_worker::SigV4StringToSign(amz_date, kS3FakeRegion,
                                           mig_worker::SigV4CanonicalRequest(s))));
    return want == signature ? "" : "SignatureDoesNotMatch";
  }

 private:
  mutable std::mutex grant_mu_;
  std::string grant_type_ = "Group";
  std::string grant_uri_ = "http://acs.amazonaws.com/groups/global/AllUsers";
  std::string grant_permission_ = "READ";
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  int acl_error_ = 0;
};

class S3Fake : public SourceFake {
 public:
  // `virtual_hosted`: the task's endpoint names the host "s3.localhost"
  // (virtual-hosted requests); otherwise "127.0.0.1" (path style).
  explicit S3Fake(bool virtual_hosted = true) : virtual_hosted_(virtual_hosted) {}

  std::string Provider() const override { return "S3"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put("src-bucket", key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 6;
    t.SrcAk = kS3FakeAk;
    t.SrcSk = kS3FakeSk;
    t.SrcRegion = kS3FakeRegion;
    // "s3.localhost" lets the client put the bucket in front of the host, which Locate undoes; the
    // server's own endpoint leads to path style.
    t.SrcEndpoint = virtual_hosted_ ? "http://s3.localhost:" + std::to_string(server_.port())
                                    : server_.endpoint();
    t.SrcBucketName = "src-bucket";
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  std::optional<FakeObject> ArchivedObject(bool restored) const override {
    FakeObject o;
    o.storage_class = "GLACIER";
    // The expiry lies one day (86400 s) ahead of now, so the restored copy is still readable
    // during a test. The other case reports a restore still under way.
    o.restore = restored ? "ongoing-request=\"false\", expiry-date=\"" +
                               mig_worker::FormatRfc1123Gmt(std::time(nullptr) + 86400) + "\""
                         : "ongoing-request=\"true\"";
    return o;
  }
  std::optional<std::pair<std::string, std::string>> AclResults() const override {
    // First the result for a public object, then for a private one.
    return std::make_pair(std::string("public-read"), std::string("private"));
  }
  S3FakeServer& server() { return server_; }

 private:
  bool virtual_hosted_;
  S3FakeServer server_;
};

// Uses the constructor's default, virtual-hosted addressing; path style needs S3Fake(false).
inline std::unique_ptr<SourceFake> MakeS3Fake() { return std::make_unique<S3Fake>(); }

}  // namespace fl::testing
