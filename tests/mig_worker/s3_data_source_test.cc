// The S3 source: SigV4 against the known answers of tests/mig_worker/vectors/
// s3.json (AWS's published examples and the official JavaScript SDK's signer
// and client, see the "sdk" field), addressing, header and error parsing,
// and the adapter against the S3 fake (tests/mig_worker/fakes/s3_fake.h),
// which checks every request's signature as received.
#include "mig_worker/s3_data_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/log.h"
#include "mig_worker/fakes/s3_fake.h"
#include "mig_worker/s3_signer.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeFault;
using fl::testing::FakeObject;
using fl::testing::Object;
using fl::testing::S3Fake;

nlohmann::json Vectors() {
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/s3.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

int64_t IsoToUnix(const std::string& iso) {
  std::tm tm{};
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return static_cast<int64_t>(timegm(&tm));
}

TEST(S3SignerTest, ReproducesEverySignerVector) {
  int checked = 0;
  const nlohmann::json all = Vectors();
  for (const auto& v : all["vectors"]) {
    if (!v.contains("input")) continue;
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto& in = v["input"];
    SigV4Request req;
    req.method = in["method"];
    req.canonical_uri = in["path"];
    for (const auto& [k, val] : in["query"].items()) req.query.emplace_back(k, val);
    for (const auto& [k, val] : in["headers"].items()) req.headers.emplace_back(k, val);
    SigV4Result r = SignSigV4(req, in["accessKeyId"].get<std::string>(),
                              in["secretAccessKey"].get<std::string>(),
                              in["region"].get<std::string>(), IsoToUnix(in["signingDate"]));
    EXPECT_EQ(r.canonical_request, v["canonicalRequest"]);
    EXPECT_EQ(r.string_to_sign, v["stringToSign"]);
    EXPECT_EQ(r.authorization, v["authorization"]);
    EXPECT_EQ(r.amz_date, v["sentHeaders"]["x-amz-date"]);
    ++checked;
  }
  EXPECT_EQ(checked, 7);
}

// The official client's requests, rebuilt by S3Client: URL (addressing and
// key escaping), Host and Authorization. Two SDK requests are not rebuilt:
// the forced path style on an AWS host (this client chooses path style only
// for IP/localhost hosts and non-DNS bucket names; its signature is the
// head-object-path-style signer vector) and GetObject with the SDK's own
// extra "x-id" query and checksum header.
TEST(S3ClientTest, BuildsTheOfficialClientsRequests) {
  struct Case {
    std::string vector, endpoint, method, subresource, key;
  } cases[] = {
      {"client-head-object-default-addressing", "https://s3.us-west-2.amazonaws.com", "HEAD", "",
       "photos/2024/cat.jpg"},
      {"client-head-object-tricky-key", "https://s3.us-west-2.amazonaws.com", "HEAD", "",
       "docs/a b+c%d~\xC3\xBC.txt"},
      {"client-get-object-acl", "s3.us-west-2.amazonaws.com", "GET", "acl", "photos/2024/cat.jpg"},
      {"client-head-object-custom-endpoint", "http://127.0.0.1:9000", "HEAD", "",
       "photos/2024/cat.jpg"},
      {"client-head-object-custom-endpoint-hostname", "https://s3.example.internal", "HEAD", "",
       "photos/2024/cat.jpg"},
  };
  std::map<std::string, nlohmann::json> by_name;
  const nlohmann::json all = Vectors();
  for (const auto& v : all["vectors"]) by_name[v["name"]] = v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vector);
    const auto& want = by_name.at(c.vector)["client"];
    const std::string auth = want["headers"]["authorization"];
    // The region is the one of the credential scope.
    const size_t scope = auth.find("/20240315/") + 10;
    const std::string region = auth.substr(scope, auth.find('/', scope) - scope);
    auto client = S3Client::New({"EXAMPLEAK0123456789", "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012",
                                 region, c.endpoint});
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    qmx::http::Request req = (*client)->BuildRequest(c.method, "example-bucket", c.key,
                                                     c.subresource, "", 1710490150);
    std::string url = want["url"];
    // The SDK writes the bare sub-resource "acl" as "acl="; both sign "acl=".
    if (url.ends_with("?acl=")) url.pop_back();
    EXPECT_EQ(req.Protocol() + "://" + req.Host() + req.RawTarget(), url);
    EXPECT_EQ(req.Host(), want["headers"]["host"]);
    EXPECT_EQ(req.Header("Authorization"), auth);
    EXPECT_EQ(req.Header("x-amz-date"), "20240315T080910Z");
  }
}

TEST(S3ClientTest, AddressingStyle) {
  struct Case {
    std::string endpoint, bucket;
    bool path_style;
  } cases[] = {
      {"https://s3.us-west-2.amazonaws.com", "example-bucket", false},
      {"http://minio.internal:9000", "data-01", false},
      {"http://127.0.0.1:9000", "example-bucket", true},
      {"http://localhost:4568", "example-bucket", true},
      {"http://LOCALHOST", "example-bucket", true},
      {"http://[::1]:9000", "example-bucket", true},
      {"https://s3.amazonaws.com", "Upper-Case", true},
      {"https://s3.amazonaws.com", "under_score", true},
      {"https://s3.amazonaws.com", "ab", true},
      {"https://s3.amazonaws.com", "192.168.1.1", true},
      {"https://s3.amazonaws.com", "bad..dots", true},
      // A dotted name breaks the wildcard certificate over https only.
      {"https://s3.amazonaws.com", "my.bucket", true},
      {"http://s3.example.internal", "my.bucket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket);
    auto client = S3Client::New({"ak", "sk", "us-east-1", c.endpoint});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ((*client)->UsesPathStyle(c.bucket), c.path_style);
    qmx::http::Request req = (*client)->BuildRequest("GET", c.bucket, "k", "", "", 0);
    if (c.path_style) {
      EXPECT_TRUE(req.RawTarget().starts_with("/" + qmx::util::UriEncode(c.bucket, true) + "/k"))
          << req.RawTarget();
    } else {
      EXPECT_EQ(req.RawTarget(), "/k");
      EXPECT_TRUE(req.Host().starts_with(c.bucket + ".")) << req.Host();
    }
  }
}

TEST(S3ClientTest, RefusesConfigurationsItCannotUse) {
  for (const S3ClientConfig& cfg : {S3ClientConfig{"ak", "sk", "", "http://127.0.0.1:1"},
                                    S3ClientConfig{"", "sk", "us-east-1", ""},
                                    S3ClientConfig{"ak", "sk", "us-east-1", "ftp://host"},
                                    S3ClientConfig{"ak", "sk", "us-east-1", "http://host/path"}}) {
    SCOPED_TRACE(cfg.endpoint);
    auto c = S3Client::New(cfg);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.status().message().starts_with("wrong source information, init error: "))
        << c.status().ToString();
  }
  // No endpoint: the region's public one.
  auto c = S3Client::New({"ak", "sk", "eu-west-1", ""});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->BuildRequest("HEAD", "bkt", "k", "", "", 0).Host(),
            "bkt.s3.eu-west-1.amazonaws.com");
}

qmx::http::Response Answer(int status, std::string text,
                           std::vector<std::pair<std::string, std::string>> headers,
                           int64_t length = -1) {
  qmx::http::Response r;
  r.SetStatus(status, std::move(text), "HTTP/1.1");
  for (auto& [k, v] : headers) r.AddHeader(k, v);
  r.SetContentLength(length);
  return r;
}

TEST(S3ClientTest, ParsesObjectHeadersAndErrors) {
  ObjectHead h = ParseObjectHead(
      Answer(200, "200 OK",
             {{"last-modified", "Tue, 05 Mar 2024 01:02:03 GMT"},
              {"x-amz-storage-class", "STANDARD_IA"},
              {"x-kss-restore", "kss"},
              {"x-amz-restore", "amz"},
              {"x-amz-meta-color", "blue"},
              {"X-Amz-Meta-Size", "L"},
              {"cache-control", "no-cache"}}),
      {"x-kss-", "x-amz-"});
  EXPECT_EQ(h.content_length, -1);  // no Content-Length: the task sees -1
  EXPECT_EQ(h.last_modified, "Tue, 05 Mar 2024 01:02:03 GMT");
  EXPECT_EQ(h.storage_class, "STANDARD_IA");  // only the x-amz- name present
  EXPECT_EQ(h.restore, "kss");                // the first prefix wins
  ASSERT_EQ(h.user_meta.size(), 2u);
  EXPECT_EQ(h.user_meta[0], (std::pair<std::string, std::string>{"Color", "blue"}));
  EXPECT_EQ(h.cache_control, "no-cache");
  EXPECT_EQ(ParseObjectHead(Answer(200, "200 OK", {{"Last-Modified", "yesterday"}}), {"x-amz-"})
                .last_modified,
            "");

  Status doc = StoreServiceError(
      Answer(404, "404 Not Found", {{"x-amz-request-id", "hdr-id"}}),
      "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
      "<RequestId>doc-id</RequestId></Error>",
      "x-amz-request-id");
  EXPECT_EQ(doc.ToString(),
            "[Code: NoSuchKey; Message: The specified key does not exist.; RequestId: doc-id]");
  EXPECT_TRUE(doc.IsCode(ErrorCode::kNotFound));
  EXPECT_EQ(doc.http_status(), 404);
  // HEAD answers have no body.
  Status head = StoreServiceError(Answer(403, "403 Forbidden", {{"x-amz-request-id", "r1"}}), "",
                                  "x-amz-request-id");
  EXPECT_EQ(head.ToString(), "[Code: Forbidden; Message: Forbidden; RequestId: r1]");
  EXPECT_TRUE(head.IsCode(ErrorCode::kPermissionDenied));
  EXPECT_TRUE(StoreServiceError(Answer(503, "503 Slow Down", {}), "not xml", "x")
                  .IsCode(ErrorCode::kUnavailable));
  EXPECT_EQ(StoreServiceError(Answer(503, "503 Slow Down", {}), "not xml", "x").code(), "SlowDown");

  EXPECT_FALSE(ParseAclPolicy("<AccessControlPolicy><Owner>").ok());
  auto empty = ParseAclPolicy("<Error><Code>AccessDenied</Code></Error>");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->grants.empty());
}

// Collects the worker log's messages.
class Lines : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::string(log::LevelCode(r.level)) + " " + r.message);
  }
  void Close() override {}
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class S3DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake_.Start(), "");
    log_ = std::make_shared<Lines>();
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
  }
  void TearDown() override { log::WorkerLogger().ClearFilters(); }

  Result<std::unique_ptr<DataSource>> Open(const std::string& key, uint32_t logid = 11) {
    task_ = fake_.Task(key, 0);
    return newDataSource(task_, logid);
  }
  int AclRequests() {
    int n = 0;
    for (const auto& r : fake_.server().Requests()) n += r.params.count("acl") > 0;
    return n;
  }

  S3Fake fake_;
  common::TaskInfo task_;
  std::shared_ptr<Lines> log_;
};

std::string Restored(int64_t seconds_ahead) {
  return "ongoing-request=\"false\", expiry-date=\"" +
         FormatRfc1123Gmt(std::time(nullptr) + seconds_ahead) + "\"";
}

TEST_F(S3DataSourceTest, StorageClassTable) {
  struct Case {
    std::string cls, restore, want_class, want_error;
  } cases[] = {
      {"", "", "STANDARD", ""},
      {"REDUCED_REDUNDANCY", "", "STANDARD", ""},
      {"INTELLIGENT_TIERING", "", "STANDARD", ""},
      {"STANDARD_IA", "", "STANDARD_IA", ""},
      {"ONEZONE_IA", "", "STANDARD_IA", ""},
      {"GLACIER", Restored(86400), "COLD", ""},
      {"DEEP_ARCHIVE", Restored(86400), "COLD", ""},
      {"GLACIER", "", "",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing"},
      {"GLACIER", "ongoing-request=\"true\"", "",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing"},
      {"DEEP_ARCHIVE", Restored(-10), "",
       "source storage class: DEEP_ARCHIVE not allow download, it must be retrieved after thawing"},
      // Refusals name the object list's class (the task's), not the HEAD's.
      {"STANDARD", "", "", "source storage class: LIST_CLASS not support"},
      {"GLACIER_IR", "", "", "source storage class: LIST_CLASS not support"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls + " / " + c.restore);
    const std::string key = "cls-" + std::to_string(i++);
    FakeObject o = Object("0123456789");
    o.storage_class = c.cls;
    o.restore = c.restore;
    fake_.Put(key, o);
    task_ = fake_.Task(key, 10);
    task_.SrcStorageClass = "LIST_CLASS";
    task_.DstAcl = "SAME_AS_SOURCE";
    fake_.server().ClearRequests();
    auto ds = newDataSource(task_, 3);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(ds.ok());
      EXPECT_EQ(ds.status().ToString(), c.want_error);
      EXPECT_EQ(AclRequests(), 0);  // a refused class ends construction first
      continue;
    }
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    SourceMeta meta = (*ds)->getMeta();
    EXPECT_EQ(meta.args.StorageClass, c.want_class);
    EXPECT_EQ(meta.storageClass, c.cls);  // the label is the HEAD's class
  }
}

TEST_F(S3DataSourceTest, MetadataHeadersUserMetaAndLogLines) {
  FakeObject o = Object(std::string(5000, 'x'));
  o.user_meta = {{"color", "blue"}};
  o.last_modified = 1710490150;
  fake_.Put("a/b c+d.bin", o);
  fake_.server().SetExtraHeaders({{"Cache-Control", "max-age=60"},
                                  {"Content-Disposition", "attachment; filename=x"}});
  auto ds = Open("a/b c+d.bin", 42);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.args.ContentLength, 5000);
  EXPECT_EQ(meta.args.CacheControl, "max-age=60");
  EXPECT_EQ(meta.args.ContentDisposition, "attachment; filename=x");
  EXPECT_EQ(meta.args.ContentType, "application/octet-stream");
  EXPECT_EQ(meta.args.ContentMD5, "");
  EXPECT_TRUE(meta.args.UserMeta.empty());
  EXPECT_EQ(meta.args.CannedAcl, "");
  EXPECT_EQ((*ds)->getLastModified(), "Fri, 15 Mar 2024 08:09:10 GMT");
  EXPECT_TRUE(log_->Has("DEBG [logid:42] head object success"));
  EXPECT_TRUE(log_->Has("DEBG [logid:42] resource user meta Color: blue"));
}

TEST_F(S3DataSourceTest, AclRule) {
  struct Case {
    std::string type, uri, permission, want;
  } cases[] = {
      {"Group", std::string(kS3AllUsersUri), "READ", "public-read"},
      {"Group", std::string(kS3AllUsersUri), "FULL_CONTROL", "private"},
      {"Group", std::string(kS3AllUsersUri), "WRITE", "private"},
      {"Group", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers", "READ", "private"},
      {"CanonicalUser", std::string(kS3AllUsersUri), "READ", "private"},
      {"", std::string(kS3AllUsersUri), "READ", "private"},
  };
  fake_.Put("pub", Object("p", true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.uri + " " + c.permission);
    fake_.server().SetPublicGrant(c.type, c.uri, c.permission);
    task_ = fake_.Task("pub", 1);
    task_.DstAcl = "SAME_AS_SOURCE";
    auto ds = newDataSource(task_, 1);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.CannedAcl, c.want);
  }
  // Any other DstAcl: no ACL request at all.
  fake_.server().ClearRequests();
  task_ = fake_.Task("pub", 1);
  task_.DstAcl = "public-read";
  ASSERT_TRUE(newDataSource(task_, 1).ok());
  EXPECT_EQ(AclRequests(), 0);
  // An ACL read that fails fails the constructor with the store's error.
  fake_.server().SetAclError(403);
  task_.DstAcl = "SAME_AS_SOURCE";
  auto ds = newDataSource(task_, 1);
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.status().ToString(),
            "set object acl error: [Code: AccessDenied; Message: AccessDenied; RequestId: "
            "fake-request-id]");
}

TEST_F(S3DataSourceTest, ErrorsCarryTheStoresAnswer) {
  // HEAD of a missing object: the service error unchanged, after the Warn.
  auto missing = Open("nope", 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsServiceError());
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
  EXPECT_EQ(missing.status().http_status(), 404);
  EXPECT_TRUE(log_->Has("WARN [logid:5] head object error: [Code: NotFound;"));

  // A wrong secret key: the fake's signature check refuses it.
  fake_.Put("obj", Object("abc"));
  task_ = fake_.Task("obj", 3);
  task_.SrcSk = "not-the-secret";
  auto refused = newDataSource(task_, 6);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().IsCode(ErrorCode::kPermissionDenied));

  // The client cannot be made: the configuration error, after its Warn.
  task_ = fake_.Task("obj", 3);
  task_.SrcRegion = "";
  auto no_region = newDataSource(task_, 8);
  ASSERT_FALSE(no_region.ok());
  EXPECT_TRUE(log_->Has("WARN [logid:8] get s3 client error: wrong source information"));

  // A read after the object went away.
  auto ds = Open("obj", 9);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  fake_.server().SetFault(FakeFault::kForbidden);
  auto body = (*ds)->getBodyStream({"", 0, 0, 0, 3});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.status().ToString(),
            "get source object error: [Code: AccessDenied; Message: AccessDenied; RequestId: "
            "fake-request-id]");
  EXPECT_TRUE(body.status().IsCode(ErrorCode::kPermissionDenied));
}

TEST_F(S3DataSourceTest, DeclaredLengthMustMatch) {
  fake_.Put("ten", Object("0123456789"));
  auto ds = Open("ten");
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  // A part read answered with the whole object (Range ignored).
  fake_.SetFault(FakeFault::kIgnoreRange);
  auto part = (*ds)->getBodyStream({"u", 1, 0, 4, 5});
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.status().ToString(),
            "get body stream size: 5 not match the actual content length: 5, or content_length: 10");
}

// Part runners of one transfer read through one adapter (and one shared
// client) at once.
TEST_F(S3DataSourceTest, ConcurrentPartReads) {
  std::string data(64 * 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 1000);
  fake_.Put("big", Object(data));
  auto ds = Open("big");
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int p = t; p < 64; p += 8) {
        auto body = (*ds)->getBodyStream({"u", p + 1, p * 1000, p * 1000 + 999, 1000});
        if (body.ok() && body->ContentMD5() ==
                             qmx::util::ContentMD5OfBytes(data.substr(p * 1000, 1000))) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 64);
}

// Path style against an IP endpoint, with keys whose escaping matters; the
// fake checks each signature against the path it received.
TEST(S3PathStyleTest, TrickyKeysPathStyleAndVirtualHosted) {
  for (bool vhost : {false, true}) {
    SCOPED_TRACE(vhost);
    S3Fake fake(vhost);
    ASSERT_EQ(fake.Start(), "");
    for (const std::string key : {"docs/a b+c%d~\xC3\xBC.txt", "/lead", "x//y", "a?b#c", "..",
                                  "a/./b/../c"}) {
      SCOPED_TRACE(key);
      fake.Put(key, Object("bytes of " + key));
      common::TaskInfo task = fake.Task(key, 0);
      auto ds = newDataSource(task, 1);
      ASSERT_TRUE(ds.ok()) << ds.status().ToString();
      auto body = (*ds)->getBodyStream({"u", 1, 0, 7, 8});
      ASSERT_TRUE(body.ok()) << body.status().ToString();
    }
    for (const auto& r : fake.server().Requests()) {
      EXPECT_EQ(r.headers.find("Host")->second.starts_with("src-bucket."), vhost);
    }
  }
}

TEST(S3ClientCacheTest, OneClientPerKeysRegionAndEndpoint) {
  auto a = getS3Client("ak", "sk", "us-east-1", "http://127.0.0.1:1");
  auto b = getS3Client("ak", "sk", "us-east-1", "http://127.0.0.1:1");
  auto c = getS3Client("ak", "sk", "us-east-2", "http://127.0.0.1:1");
  auto d = getS3Client("ak", "sk", "us-east-1", "https://127.0.0.1:1");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_NE(a->get(), d->get());
}

}  // namespace
}  // namespace fl::mig_worker
