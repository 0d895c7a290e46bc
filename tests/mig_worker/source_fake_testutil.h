// Fake object-store servers for the source adapters' tests.
//
// FakeObjectServer is a real HTTP server (cpp-httplib) on a free loopback
// port, run on its own thread, holding objects in memory. It serves HEAD and
// GET of objects with byte ranges and the conditional reads of RFC 9110
// (If-Match against the ETag the provider writes: 412 PreconditionFailed;
// If-Range: a whole 200 answer when it names another version), records
// every request, can replace an object after a number of reads (an
// overwrite in the middle of a copy), and can be told to misbehave
// (FakeFault). What differs between providers — how a request
// names its bucket and key, which headers describe an object, the ACL and
// error bodies, the signature check — is left to a subclass, one per
// provider, in tests/mig_worker/fakes/.
//
// SourceFake is what the adapter contract suite (source_contract_test.cc)
// and each provider's own tests work with: a fake server plus the task
// fields that point an adapter at it.
//
//   auto fake = fl::testing::MakeS3Fake();   // from fakes/s3_fake.h
//   ASSERT_EQ(fake->Start(), "");
//   fake->Put("dir/a.bin", fl::testing::Object("hello"));
//   common::TaskInfo task = fake->Task("dir/a.bin");
//   auto ds = mig_worker::newDataSource(task, 1);
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/task.h"

namespace fl::testing {

// One stored object, described without provider spelling except where the
// provider's own text is the point (class names, restore status).
struct FakeObject {
  std::string content;
  // The storage class as the provider writes it; "" sends none (the
  // provider's default class).
  std::string storage_class;
  // The provider's restore-status value (e.g. `ongoing-request="false",
  // expiry-date="..."`); "" sends none.
  std::string restore;
  // Readable by everyone (the provider's public-read ACL); private otherwise.
  bool public_read = false;
  // User metadata, names without the provider's prefix.
  std::map<std::string, std::string> user_meta;
  std::string content_type = "application/octet-stream";
  int64_t last_modified = 1672531200;  // Sun, 01 Jan 2023 00:00:00 GMT
  // Further headers of HEAD and GET answers, sent as written after the
  // provider's own (Cache-Control, Content-Disposition...).
  std::map<std::string, std::string> headers;
};

// An object holding `content` with every other field at its default.
inline FakeObject Object(std::string content, bool public_read = false) {
  FakeObject o;
  o.content = std::move(content);
  o.public_read = public_read;
  return o;
}

enum class FakeFault {
  kNone,
  // Object reads declare the length they should have but send only half of
  // it, then close the connection.
  kShortBody,
  // Ranged reads are answered 200 with the whole object.
  kIgnoreRange,
  // Every request is refused with 403 in the provider's error format.
  kForbidden,
};

// A request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;  // decoded path as cpp-httplib gives it
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
};

class FakeObjectServer {
 public:
  FakeObjectServer() = default;
  FakeObjectServer(const FakeObjectServer&) = delete;
  FakeObjectServer& operator=(const FakeObjectServer&) = delete;
  virtual ~FakeObjectServer() { Stop(); }

  // Binds 127.0.0.1 on a free port and serves from a thread; "" or an error.
  std::string Start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    server_.Get(".*", handler);  // HEAD is routed here too
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return "fake server: cannot bind a loopback port";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the listen loop runs would be lost and the join hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "";
  }

  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  // Seconds an idle kept-alive connection is held open (cpp-httplib's
  // default is 5). Stop() waits for such connections to end, so fakes read
  // by pooled clients, which leave connections idle, shorten it. Call
  // before Start().
  void SetKeepAliveTimeout(time_t seconds) { server_.set_keep_alive_timeout(seconds); }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // host:port, for providers whose endpoint setting has no scheme.
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

  void Put(const std::string& bucket, const std::string& key, FakeObject obj) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[{bucket, key}] = std::move(obj);
  }
  void SetFault(FakeFault fault) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = fault;
  }
  // After `reads` more object reads (GETs without query parameters) of
  // bucket/key, the object becomes `next`, as an overwrite by its owner
  // would make it: the following reads see `next`.
  void ReplaceAfterReads(const std::string& bucket, const std::string& key, FakeObject next,
                         int reads) {
    std::lock_guard<std::mutex> lock(mu_);
    replacement_ = Replacement{bucket, key, std::move(next), reads};
  }
  std::vector<FakeRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

 protected:
  // The provider's addressing: bucket and key of an object request. False
  // when the request names no object (answered 404).
  virtual bool Locate(const httplib::Request& req, std::string* bucket,
                      std::string* key) const = 0;

  // The provider's headers for `obj` on HEAD and GET answers (class,
  // restore status, user metadata, ETag, Last-Modified...). Content-Length
  // and Content-Range are set by the server.
  virtual void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const = 0;

  // A sub-resource request (an ACL read, a metadata call): true when it was
  // answered. `obj` is null when the object does not exist.
  virtual bool SubResource(const httplib::Request& req, const FakeObject* obj,
                           httplib::Response& res) const {
    (void)req;
    (void)obj;
    (void)res;
    return false;
  }

  // The provider's error answer. The default is an S3-style XML body.
  virtual void Error(const httplib::Request& req, int status, std::string_view code,
                     httplib::Response& res) const {
    res.status = status;
    if (req.method == "HEAD") return;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                        std::string(code) + "</Code><Message>" + std::string(code) +
                        "</Message><RequestId>fake-request-id</RequestId></Error>",
                    "application/xml");
  }

  // The signature check: "" accepts, otherwise the reason (answered 403).
  virtual std::string CheckAuth(const httplib::Request& req) const {
    (void)req;
    return "";
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    FakeFault fault;
    std::optional<FakeObject> obj;
    std::string bucket, key;
    bool located = Locate(req, &bucket, &key);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req.method, req.path, req.params, req.headers});
      fault = fault_;
      if (replacement_ && located && req.method == "GET" && req.params.empty() &&
          replacement_->bucket == bucket && replacement_->key == key) {
        if (replacement_->reads_left-- <= 0) {
          objects_[{bucket, key}] = std::move(replacement_->next);
          replacement_.reset();
        }
      }
      auto it = objects_.find({bucket, key});
      if (located && it != objects_.end()) obj = it->second;
    }
    if (fault == FakeFault::kForbidden) return Error(req, 403, "AccessDenied", res);
    if (std::string why = CheckAuth(req); !why.empty()) {
      return Error(req, 403, "SignatureDoesNotMatch", res);
    }
    if (SubResource(req, obj ? &*obj : nullptr, res)) return;
    if (!located || !obj) return Error(req, 404, "NoSuchKey", res);
    if (req.method != "GET" && req.method != "HEAD") return Error(req, 405, "MethodNotAllowed", res);

    // Ranges are this fake's to answer (or to ignore): cpp-httplib would
    // otherwise cut the answer a second time. The request object is not
    // const inside the server.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The validators the provider writes for the object.
    std::string etag, last_modified;
    {
      httplib::Response scratch;
      ObjectHeaders(*obj, scratch);
      etag = scratch.get_header_value("ETag");
      last_modified = scratch.get_header_value("Last-Modified");
    }
    if (req.has_header("If-Match") && !IfMatchHolds(req.get_header_value("If-Match"), etag)) {
      return Error(req, 412, "PreconditionFailed", res);
    }
    // If-Range naming another version: the whole object, as 200.
    const bool range_allowed = !req.has_header("If-Range") ||
                               IfRangeHolds(req.get_header_value("If-Range"), etag, last_modified);
    ObjectHeaders(*obj, res);
    for (const auto& [name, value] : obj->headers) res.set_header(name, value);
    const std::string& data = obj->content;
    const int64_t size = static_cast<int64_t>(data.size());
    int64_t first = 0, last = size - 1;
    bool ranged = false;
    if (req.method == "GET" && req.has_header("Range") && fault != FakeFault::kIgnoreRange &&
        range_allowed) {
      std::string r = req.get_header_value("Range");
      long long a = 0, b = -1;
      int n = std::sscanf(r.c_str(), "bytes=%lld-%lld", &a, &b);
      if (n < 1 || a >= size) {
        // RFC 9110: the unsatisfied range names the object's length.
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return Error(req, 416, "InvalidRange", res);
      }
      first = a;
      last = (n == 2 && b < size) ? b : size - 1;
      ranged = true;
    }
    if (req.method == "HEAD") {
      // cpp-httplib writes the provider's length and no body for HEAD.
      res.status = 200;
      if (size == 0) return res.set_content("", obj->content_type);
      res.set_content_provider(static_cast<size_t>(size), obj->content_type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = ranged ? 206 : 200;
    if (ranged) {
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
    }
    std::string body = data.substr(static_cast<size_t>(first),
                                   static_cast<size_t>(last - first + 1));
    if (fault == FakeFault::kShortBody) {
      const size_t declared = body.size();
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(
          declared, obj->content_type,
          [shared](size_t offset, size_t, httplib::DataSink& sink) {
            size_t half = shared->size() / 2;
            if (offset < half) sink.write(shared->data() + offset, half - offset);
            return offset < half;  // false after half: the connection is closed
          });
      return;
    }
    res.set_content(std::move(body), obj->content_type);
  }

  // RFC 9110 If-Match: "*" or a list of strong tags, one equal to `etag`.
  static bool IfMatchHolds(const std::string& value, const std::string& etag) {
    if (etag.empty() || etag.starts_with("W/")) return false;
    if (value == "*") return true;
    size_t at = 0;
    while (at <= value.size()) {
      size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      std::string item = value.substr(at, comma - at);
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (item == etag) return true;
      at = comma + 1;
    }
    return false;
  }
  // RFC 9110 If-Range: a strong tag equal to `etag`, or a date equal to
  // `last_modified`.
  static bool IfRangeHolds(const std::string& value, const std::string& etag,
                           const std::string& last_modified) {
    if (value.starts_with("\"")) return !etag.starts_with("W/") && value == etag;
    if (value.starts_with("W/")) return false;
    return !last_modified.empty() && value == last_modified;
  }

  struct Replacement {
    std::string bucket;
    std::string key;
    FakeObject next;
    int reads_left = 0;
  };

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, FakeObject> objects_;
  FakeFault fault_ = FakeFault::kNone;
  std::optional<Replacement> replacement_;
  std::vector<FakeRequest> requests_;
};

// One provider's fake for the adapter contract: its server, and how a task
// points an adapter at it.
class SourceFake {
 public:
  virtual ~SourceFake() = default;
  // The provider name as the adapter table knows it ("S3", "HTTP"...).
  virtual std::string Provider() const = 0;
  virtual std::string Start() = 0;
  virtual void Put(const std::string& key, FakeObject obj) = 0;
  virtual void SetFault(FakeFault fault) = 0;
  // Whether this fake can produce `fault`; the contract skips the cases of
  // faults it cannot (a real server driven from outside may lack some).
  virtual bool Supports(FakeFault fault) const {
    (void)fault;
    return true;
  }
  // A task for `key` at this fake: SrcType, endpoint, bucket, region, the
  // plain keys (SrcAk/SrcSk, as the worker has them after decryption),
  // object names, ObjectSize = `size`, and destination settings with
  // DstAcl "private" and no destination class.
  virtual common::TaskInfo Task(const std::string& key, int64_t size) const = 0;

  // A frozen archived object and one whose restore window is open, in the
  // provider's spelling; nullopt when the provider has no archive class.
  virtual std::optional<FakeObject> ArchivedObject(bool restored) const {
    (void)restored;
    return std::nullopt;
  }
  // The destination ACL the adapter chooses for a public-read and for a
  // private source object when the task asks to keep the source ACL (the
  // caller sets `task` up for that through SameAclTask); nullopt when the
  // provider has no ACL rule.
  virtual std::optional<std::pair<std::string, std::string>> AclResults() const {
    return std::nullopt;
  }
  // Adjusts `task` so that the adapter applies its ACL rule.
  virtual void SameAclTask(common::TaskInfo& task) const { task.DstAcl = "SAME_AS_SOURCE"; }
  // The requests the fake received, oldest first.
  virtual std::vector<FakeRequest> Requests() const = 0;
};

}  // namespace fl::testing
