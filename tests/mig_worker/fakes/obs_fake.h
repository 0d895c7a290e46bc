// An OBS bucket as the OBS source sees it on a loopback endpoint: path-style
// addressing ("/<bucket>/<key>"), the "x-obs-" object headers, XML errors,
// and the OBS header signature checked on every request, so a request the
// client signed wrongly (a different escaping of the key, a missing or
// stale Date) is refused with 403 as OBS would.
//
// The check is written here from the published algorithm, not with the
// client's signer, so the two must agree independently.
#pragma once

#include <cctype>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mig_worker/data_source.h"
#include "mig_worker/source_fake_testutil.h"
#include "utils/digest.h"

namespace fl::testing {

inline constexpr char kObsFakeBucket[] = "obs-src-bucket";
inline constexpr char kObsFakeAk[] = "OBSFAKEAK0123";
inline constexpr char kObsFakeSk[] = "obs/fake+secret=key";

class ObsFakeServer : public FakeObjectServer {
 public:
  // OBS's escaping of a key in the signed resource: all but A-Z a-z 0-9
  // - _ . ~ and "/" as %XX.
  static std::string Escape(const std::string& key) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  }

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
    res.set_header("ETag", "\"" + HexEncode(Md5(obj.content)) + "\"");
    res.set_header("x-obs-request-id", "obs-fake-request-id");
    if (!obj.storage_class.empty()) res.set_header("x-obs-storage-class", obj.storage_class);
    if (!obj.restore.empty()) res.set_header("x-obs-restore", obj.restore);
    for (const auto& [name, value] : obj.user_meta) res.set_header("x-obs-meta-" + name, value);
  }

  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    CloseAfter(res);
    res.status = status;
    res.set_header("x-obs-request-id", "obs-fake-request-id");
    if (req.method == "HEAD") return;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                        std::string(code) + "</Code><Message>fake " + std::string(code) +
                        "</Message><RequestId>obs-fake-request-id</RequestId>"
                        "<HostId>fake-host</HostId></Error>",
                    "application/xml");
  }

  std::string CheckAuth(const httplib::Request& req) const override {
    const std::string date = req.get_header_value("Date");
    Result<int64_t> when = mig_worker::ParseRfc1123Gmt(date);
    if (!when.ok() || std::llabs(*when - static_cast<int64_t>(std::time(nullptr))) > 900) {
      return "missing or skewed Date: " + date;
    }
    std::string bucket, key;
    std::string resource = "/";
    if (Locate(req, &bucket, &key)) resource += bucket + "/" + Escape(key);
    std::string sts = req.method + "\n" + req.get_header_value("Content-MD5") + "\n" +
                      req.get_header_value("Content-Type") + "\n" + date + "\n" + resource;
    std::string want = std::string("OBS ") + kObsFakeAk + ":" +
                       Base64Encode(HmacSha1(kObsFakeSk, sts));
    if (req.get_header_value("Authorization") != want) return "signature mismatch";
    return "";
  }
};

class ObsFake : public SourceFake {
 public:
  std::string Provider() const override { return "OBS"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override {
    server_.Put(kObsFakeBucket, key, std::move(obj));
  }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 3;
    t.SrcAk = kObsFakeAk;
    t.SrcSk = kObsFakeSk;
    t.SrcEndpoint = server_.endpoint();
    t.SrcBucketName = kObsFakeBucket;
    t.SrcObjectName = key;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  std::optional<FakeObject> ArchivedObject(bool restored) const override {
    FakeObject o;
    o.storage_class = "COLD";
    o.restore = restored ? RestoredUntil(std::time(nullptr) + 2 * 86400)
                         : "ongoing-request=\"true\"";
    return o;
  }
  // The restore status of a copy readable until `expiry`, written with a
  // one-digit day when the day has one digit.
  static std::string RestoredUntil(int64_t expiry) {
    std::string date = mig_worker::FormatRfc1123Gmt(expiry);
    if (date[5] == '0') date.erase(5, 1);
    return "ongoing-request=\"false\", expiry-date=\"" + date + "\"";
  }
  ObsFakeServer& server() { return server_; }

 private:
  ObsFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeObsFake() { return std::make_unique<ObsFake>(); }

}  // namespace fl::testing
