// A plain HTTP file server as the URL-list source sees it: the object is
// the path, there is no bucket, no class, no ACL and no signature.
#pragma once

#include <memory>
#include <string>

#include "mig_worker/data_source.h"
#include "mig_worker/source_fake_testutil.h"

namespace fl::testing {

// Answers requests for stored objects over loopback and builds the migration task that fetches
// them. HttpFake stores objects in its server under an empty bucket name; Locate yields the same
// empty name for each request path, so the two must stay in step.
class HttpFakeServer : public FakeObjectServer {
 protected:
  bool Locate(const httplib::Request& req, std::string* bucket, std::string* key) const override {
    bucket->clear();
    // A bare "/" names no object and is refused; "/a/b.txt" gives the key "a/b.txt".
    if (req.path.size() < 2) return false;
    *key = req.path.substr(1);
    return true;
  }
  // User metadata and restore state set on the object are dropped here, so a test cannot observe
  // them through this fake.
  void ObjectHeaders(const FakeObject& obj, httplib::Response& res) const override {
    res.set_header("Last-Modified", mig_worker::FormatRfc1123Gmt(obj.last_modified));
  }
  void Error(const httplib::Request& req, int status, std::string_view code,
             httplib::Response& res) const override {
    res.status = status;
    // A HEAD response carries no body, so only the status is set.
    if (req.method != "HEAD") res.set_content("<html><body>" + std::string(code) + "</body></html>", "text/html");
  }
};

class HttpFake : public SourceFake {
 public:
  std::string Provider() const override { return "HTTP"; }
  std::string Start() override { return server_.Start(); }
  void Put(const std::string& key, FakeObject obj) override { server_.Put("", key, std::move(obj)); }
  void SetFault(FakeFault fault) override { server_.SetFault(fault); }
  std::vector<FakeRequest> Requests() const override { return server_.Requests(); }
  // The URL alone locates the object: endpoint, bucket and credentials stay at their defaults.
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 9;
    t.SrcObjectUrl = server_.endpoint() + "/" + key;
    t.SrcObjectName = key;
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  HttpFakeServer& server() { return server_; }

 private:
  HttpFakeServer server_;
};

inline std::unique_ptr<SourceFake> MakeHttpFake() { return std::make_unique<HttpFake>(); }

}  // namespace fl::testing
