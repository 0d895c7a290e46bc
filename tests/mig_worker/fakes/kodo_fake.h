// A Kodo bucket as the Kodo source sees it, on loopback: one server plays
// both the download domain ("/<key>" on signed private URLs) and the
// management host ("GET /stat/<EncodedEntryURI>" with a "Qiniu" token).
// Both signatures are checked with the documented algorithms, written here
// independently of the client's signer: a wrong token, a deadline in the
// past or further ahead than 1800 s, or a URL signed longer ago than the
// configured age is refused (403). Errors are Kodo's
// JSON ({"error": ...}) with an X-Reqid header; stat of a missing file
// answers 612. An unsatisfiable range (the probe's "bytes=0-0" of an empty
// object) is answered as nginx does: 416, "Content-Range: bytes */<size>",
// an HTML page and no object headers.
//
// Task() points the process's management host (FL_KODO_RS_HOST) at this
// fake, and every fake has its own access key, so the cached bucket
// managers of different fakes never mix.
#pragma once

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "mig_worker/data_source.h"
#include "mig_worker/kodo_client.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

class KodoFakeServer : public FakeObjectServer {
 public:
  static constexpr const char* kSk = "kodo/fake+secret/key==";
  static constexpr const char* kBucket = "kodo-fake-bucket";

  KodoFakeServer() {
    static std::atomic<int> n{0};
    ak_ = "AKKODOFAKE" + std::to_string(++n);
  }
  const std::string& ak() const { return ak_; }

  // Answers name the range "bytes 0-5/<size>" whatever was asked.
  void WrongContentRange(bool on) { wrong_range_ = on; }
  // Download URLs signed more than `seconds` ago are refused (401).
  void SetMaxUrlAge(int64_t seconds) { max_url_age_ = seconds; }
  // Stat answers `status` with a Kodo error body while non-zero.
  void FailStat(int status) { fail_stat_ = status; }

 protected:
  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    if (req.path.starts_with("/stat/")) {
      std::string entry = req.path.substr(6);
      for (char& c : entry) c = c == '-' ? '+' : c == '_' ? '/' : c;
      Result<std::string> decoded = Base64Decode(entry);
      if (!decoded.ok()) return false;
      size_t colon = decoded->find(':');
      if (colon == std::string::npos) return false;
      *bucket = decoded->substr(0, colon);
      *key = decoded->substr(colon + 1);
      return true;
    }
    if (req.path.size() < 2) return false;
    *bucket = kBucket;
    *key = req.path.substr(1);
    return true;
  }

  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    // Sent before the server's own Content-Range, so clients read this one.
    if (wrong_range_)
      res.set_header("Content-Range", "bytes 0-5/" + std::to_string(obj.content.size()));
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
    res.set_header("Content-Md5", Base64Encode(Md5(obj.content)));
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    for (const auto& [k, v] : obj.user_meta) res.set_header("X-Qn-Meta-" + k, v);
    res.set_header("X-Reqid", "kodo-fake-reqid");
    res.set_header("Connection", "close");
  }

  bool SubResource(const httplib::Request& req, const FakeObject* obj,
                   httplib::Response& res) const override {
    if (!req.path.starts_with("/stat/")) return false;
    if (fail_stat_ != 0) {
      KodoError(fail_stat_, "stat refused by the fake", res);
      return true;
    }
    if (obj == nullptr) {
      KodoError(612, "no such file or directory", res);
      return true;
    }
    std::string json = "{\"fsize\":" + std::to_string(obj->content.size()) +
                       ",\"hash\":\"FhashFake\",\"mimeType\":\"" + obj->content_type +
                       "\",\"putTime\":" + std::to_string(obj->last_modified * 10000000LL);
    if (!obj->storage_class.empty()) json += ",\"type\":" + obj->storage_class;
    res.status = 200;
    res.set_header("X-Reqid", "kodo-fake-reqid");
    res.set_header("Connection", "close");
    res.set_content(json + "}", "application/json");
    return true;
  }

  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    if (req.method == "HEAD") {
      res.status = status;
      return;
    }
    if (status == 416) {
      // As nginx answers an unsatisfiable range: its Content-Range and an
      // HTML page, none of the object's headers.
      const std::string range = res.get_header_value("Content-Range");
      res.headers.clear();
      res.status = 416;
      res.set_header("Content-Range", range);
      res.set_header("Connection", "close");
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(
          "<html>\r\n<head><title>416 Requested Range Not Satisfiable</title></head>\r\n"
          "<body>\r\n<center><h1>416 Requested Range Not Satisfiable</h1></center>\r\n"
          "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
          "text/html");
      return;
    }
    // The probe's "Range: bytes=0-0" must not cut the error body (the
    // server would otherwise apply it).
    const_cast<httplib::Request&>(req).ranges.clear();
    KodoError(status, std::string(code), res);
  }

  std::string CheckAuth(const httplib::Request& req) const override {
    const std::time_t now = std::time(nullptr);
    const std::string host = req.get_header_value("Host");
    if (req.path.starts_with("/stat/")) {
      const std::string date = req.get_header_value("X-Qiniu-Date");
      std::tm tm{};
      if (strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr ||
          std::abs(static_cast<long>(timegm(&tm) - now)) > 900) {
        return "bad X-Qiniu-Date";
      }
      const std::string sts = req.method + " " + req.target + "\nHost: " + host +
                              "\nContent-Type: " + req.get_header_value("Content-Type") +
                              "\nX-Qiniu-Date: " + date + "\n\n";
      const std::string want = "Qiniu " + ak_ + ":" + Base64UrlEncode(HmacSha1(kSk, sts));
      return req.get_header_value("Authorization") == want ? "" : "bad management token";
    }
    // Download: "<url>?e=<deadline>&token=<ak>:<sign>", signed over the URL
    // up to the token.
    const size_t at = req.target.rfind("&token=");
    if (at == std::string::npos) return "no token";
    const std::string signed_url = "http://" + host + req.target.substr(0, at);
    const size_t e = signed_url.rfind("?e=");
    if (e == std::string::npos) return "no deadline";
    const long long deadline = std::atoll(signed_url.c_str() + e + 3);
    // One second of slack ahead: std::time reads a coarse clock that can
    // still show the previous second when the client has read the next.
    if (deadline <= now || deadline > now + 1801) return "deadline out of range";
    if (now + 1800 - deadline > max_url_age_) return "url signed too long ago";
    const std::string want = ak_ + ":" + Base64UrlEncode(HmacSha1(kSk, signed_url));
    return req.target.substr(at + 7) == want ? "" : "bad download token";
  }

 private:
  static void KodoError(int status, const std::string& message, httplib::Response& res) {
    res.status = status;
    res.set_header("X-Reqid", "kodo-fake-reqid");
    res.set_header("Connection", "close");
    res.set_content("{\"error\":\"" + message + "\"}", "application/json");
  }

  std::string ak_;
  std::atomic<int64_t> max_url_age_{60};
  std::atomic<int> fail_stat_{0};
  std::atomic<bool> wrong_range_{false};
};

class KodoFake : public SourceFake {
 public:
  std::string Provider() const override { return "KODO"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put(KodoFakeServer::kBucket, key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    setenv(mig_worker::kKodoManagementHostEnv, server_.endpoint().c_str(), 1);
    common::TaskInfo t;
    t.SrcType = 4;
    t.SrcAk = server_.ak();
    t.SrcSk = KodoFakeServer::kSk;
    t.SrcEndpoint = server_.endpoint();
    t.SrcBucketName = KodoFakeServer::kBucket;
    t.SrcObjectName = key;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  KodoFakeServer& server() { return server_; }
  const KodoFakeServer& server() const { return server_; }

 private:
  KodoFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeKodoFake() { return std::make_unique<KodoFake>(); }

}  // namespace fl::testing
