// A TOS service as the TOS source sees it, on loopback: path-style
// addressing ("/<bucket>/<key>", as TOS clients use with an IP endpoint),
// x-tos-* object headers, the JSON object ACL, JSON errors (flat for 404,
// wrapped in "Error" otherwise) and a TOS4-HMAC-SHA256 check written from
// the documented algorithm, independent of the client's signer: a wrongly
// signed or stale request is refused with 403.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mig_worker/data_source.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

// Answers TOS-style object and ACL requests on loopback and refuses those whose signature does not
// match what arrived. TosFake, below, wraps this server for the shared source tests: it stores
// objects in the one bucket and builds tasks from the same constants that the signature check
// uses, so the two sides agree. The server supplies only what is particular to TOS, and its base
// class does the rest. The switches for a wrong range and a failing ACL, and the count of checks,
// are atomics, so a test can use them while requests are being answered.
class TosFakeServer : public FakeObjectServer {
 public:
  static constexpr const char* kAk = "AKTOSFAKE0123456789";
  static constexpr const char* kSk = "tos/fake+secret/key==";
  static constexpr const char* kRegion = "cn-fake";
  static constexpr const char* kBucket = "tos-fake-bucket";

  // A storage_class that sends no x-tos-storage-class header at all ("" is
  // the provider's default, STANDARD).
  static constexpr const char* kNoClass = "<absent>";

  // Answers name the range "bytes 0-5/<size>" whatever was asked.
  void WrongContentRange(bool on) { wrong_range_ = on; }
  // Signatures checked: lets tests see that the check ran.
  int checked() const { return checked_.load(); }
  // ACL reads answer 500 while set.
  void FailAcl(bool fail) { fail_acl_ = fail; }

 protected:
  // Path style only: "/tos-fake-bucket/a/b" gives bucket "tos-fake-bucket" and key "a/b". Only the
  // slash after the bucket divides, so keys may hold slashes; a path without a key returns false.
  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    if (req.path.size() < 2) return false;
    size_t slash = req.path.find('/', 1);
    if (slash == std::string::npos || slash + 1 >= req.path.size()) return false;
    *bucket = req.path.substr(1, slash - 1);
    *key = req.path.substr(slash + 1);
    return true;
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    // Sent before the server's own Content-Range, so clients read this one.
    if (wrong_range_)
      res.set_header("Content-Range", "bytes 0-5/" + std::to_string(obj.content.size()));
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    // Three cases: kNoClass sends no header, an empty class is sent as "STANDARD", and another
    // value such as "ARCHIVE_FR" goes out unchanged.
    if (obj.storage_class != kNoClass) {
      res.set_header("x-tos-storage-class",
                     obj.storage_class.empty() ? "STANDARD" : obj.storage_class);
    }
    if (!obj.restore.empty()) res.set_header("x-tos-restore", obj.restore);
    for (const auto& [k, v] : obj.user_meta) res.set_header("x-tos-meta-" + k, v);
    // Base64 of the raw digest here, quoted hex of the same digest in the ETag below. Both cover
    // the object's whole content, not a requested range.
    res.set_header("Content-Md5", Base64Encode(Md5(obj.content)));
    res.set_header("Cache-Control", "max-age=600");
    res.set_header("Content-Disposition", "inline");
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    res.set_header("x-tos-request-id", "tos-fake-rid");
    CloseAfter(res);
  }

  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    // An ACL read of an absent object also returns false, which leaves the answer to the caller.
    // FailAcl therefore affects existing objects only.
    if (!req.has_param("acl") || obj == nullptr) return false;
    if (fail_acl_) {
      Error(req, 500, "InternalError", res);
      return true;
    }
    // The owner's grant is always present, so the Grants array is never empty.
    std::string grants = R"({"Grantee":{"ID":"2100000001","Type":"CanonicalUser"},)"
                         R"("Permission":"FULL_CONTROL"})";
    if (obj->public_read) {
      // The public grant goes in front and brings its own trailing comma, which keeps the array
      // valid JSON with one grant or two.
      grants = R"({"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"READ"},)" + grants;
    }
    res.status = 200;
    res.set_header("x-tos-request-id", "tos-fake-rid");
    CloseAfter(res);
    res.set_content(R"({"Owner":{"ID":"2100000001"},"Grants":[)" + grants + "]}",
                    "application/json");
    return true;
  }

  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    res.status = status;
    res.set_header("x-tos-request-id", "tos-fake-rid");
    res.set_header("x-tos-ec", "0017-00000003");
    CloseAfter(res);
    // A HEAD answer has no body, so the client has only the status and the headers above to go by;
    // that is why the x-tos-ec value is sent as a header as well as in the JSON.
    if (req.method == "HEAD") return;
    // The code is pasted in without JSON escaping, so callers must pass one without quotes or
    // backslashes.
    std::string inner = R"("Code":")" + std::string(code) + R"(","Message":"fake )" +
                        std::string(code) + R"(","RequestId":"tos-fake-rid","EC":"0017-00000003")";
    res.set_content(status == 404 ? "{" + inner + "}" : R"({"Error":{)" + inner + "}}",
                    "application/json");
  }

  // Returns an empty string when the request is accepted and otherwise the reason. The canonical
  // request, the string to sign and the key are all built here by hand, so a mistake in the
  // client's signer cannot cancel itself out.
  std::string CheckAuth(const httplib::Request& req) const override {
    // Counted before any test, so refused requests count too.
    ++checked_;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "TOS4-HMAC-SHA256 Credential=";
    if (!auth.starts_with(prefix)) return "no TOS4 authorization";
    size_t sh = auth.find(", SignedHeaders="), sg = auth.find(", Signature=");
    // The order test matters for the lengths below: with sg before sh, the unsigned sg - sh - 16
    // would wrap around.
    if (sh == std::string::npos || sg == std::string::npos || sg < sh) return "malformed";
    const std::string credential = auth.substr(prefix.size(), sh - prefix.size());
    // 16 and 12 are the lengths of ", SignedHeaders=" and ", Signature=".
    const std::string signed_list = auth.substr(sh + 16, sg - sh - 16);
    const std::string signature = auth.substr(sg + 12);
    const std::string date = req.get_header_value("x-tos-date");
    if (date.size() != 16) return "bad x-tos-date";
    std::tm tm{};
    if (strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return "bad x-tos-date";
    // Dates up to 900 seconds old or ahead pass. timegm takes the parsed time as UTC, as the
    // trailing Z says.
    if (std::abs(static_cast<long>(timegm(&tm) - std::time(nullptr))) > 900) return "stale date";
    const std::string scope = date.substr(0, 8) + "/" + kRegion + "/tos/request";
    // One comparison covers access key, day, region, service and the closing word. The day comes
    // from x-tos-date, so a credential made for another day is refused.
    if (credential != std::string(kAk) + "/" + scope) return "bad credential";

    // Canonical request from what arrived.
    std::vector<std::pair<std::string, std::string>> query;
    // req.params is already decoded, so names and values are encoded afresh. That happens before
    // sorting, because the order has to be that of the encoded text.
    for (const auto& [k, v] : req.params) query.emplace_back(Enc(k, false), Enc(v, false));
    std::sort(query.begin(), query.end());
    std::string cq;
    // "acl" and "versionId=1" become "acl=&versionId=1": a parameter without a value keeps its
    // "=".
    for (const auto& [k, v] : query) cq += (cq.empty() ? "" : "&") + k + "=" + v;
    std::string headers, names = signed_list;
    // For "host;x-tos-date" (15 characters) pos goes 0, 5, 16 and the loop ends. An empty list
    // still gives one pass with an empty name, which is refused as missing.
    for (size_t pos = 0; pos <= names.size();) {
      size_t end = names.find(';', pos);
      if (end == std::string::npos) end = names.size();
      std::string n = names.substr(pos, end - pos);
      if (!req.has_header(n.c_str())) return "signed header missing: " + n;
      // Lines follow the order of the signed list, with names spelled as they are there; both
      // enter the signature.
      headers += n + ":" + req.get_header_value(n.c_str()) + "\n";
      pos = end + 1;
    }
    if (signed_list.find("host") == std::string::npos ||
        signed_list.find("x-tos-date") == std::string::npos) {
      return "host or date not signed";
    }
    const std::string payload = req.get_header_value("x-tos-content-sha256");
    // Each header line already ends in a newline, so the extra one makes the blank line between
    // the headers and the signed list.
    const std::string creq = req.method + "\n" + Enc(req.path, true) + "\n" + cq + "\n" + headers +
                             "\n" + signed_list + "\n" + payload;
    const std::string sts =
        "TOS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + HexEncode(Sha256(creq));
    std::string k = HmacSha256(kSk, date.substr(0, 8));
    // Each step keys the next with raw digest bytes: day, region, "tos", "request". Hex is used
    // only for the final signature.
    k = HmacSha256(HmacSha256(HmacSha256(k, kRegion), "tos"), "request");
    if (HexEncode(HmacSha256(k, sts)) != signature) return "signature mismatch";
    return "";
  }

 private:
  // Connections are not kept: the client's pool lives in the process-wide
  // session cache, and an idle kept-alive connection would hold the
  // server's stop for its keep-alive time-out.
  static void CloseAfter(httplib::Response& res) { res.set_header("Connection", "close"); }

  // Percent-encodes by byte: a space becomes "%20" and "ü" in UTF-8 becomes "%C3%BC". keep_slash
  // is set for the path, where "/" divides; in a query "/" becomes "%2F".
  static std::string Enc(const std::string& s, bool keep_slash) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // unsigned char is needed: a negative char would be undefined in isalnum and would index kHex
    // out of range.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
          (keep_slash && c == '/')) {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  // Mutable because CheckAuth is const but must count.
  mutable std::atomic<int> checked_{0};
  std::atomic<bool> fail_acl_{false};
  std::atomic<bool> wrong_range_{false};
};

class TosFake : public SourceFake {
 public:
  std::string Provider() const override { return "TOS"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put(TosFakeServer::kBucket, key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 10;
    t.SrcAk = TosFakeServer::kAk;
    t.SrcSk = TosFakeServer::kSk;
    t.SrcRegion = TosFakeServer::kRegion;
    t.SrcEndpoint = server_.endpoint();
    t.SrcBucketName = TosFakeServer::kBucket;
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  // TOS's readable archive class goes to COLD without a restore check; the
  // other archive classes are refused whatever their restore status.
  std::optional<FakeObject> ArchivedObject(bool restored) const override {
    FakeObject o;
    // restore stays empty in both cases, so no x-tos-restore header is sent; only the class tells
    // them apart.
    o.storage_class = restored ? "ARCHIVE_FR" : "ARCHIVE";
    return o;
  }
  std::optional<std::pair<std::string, std::string>> AclResults() const override {
    // The public object's result comes first, then the private one's.
    return std::make_pair(std::string("public-read"), std::string("private"));
  }
  TosFakeServer& server() { return server_; }
  const TosFakeServer& server() const { return server_; }

 private:
  TosFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeTosFake() { return std::make_unique<TosFake>(); }

}  // namespace fl::testing
