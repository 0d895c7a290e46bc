// The OSS source: the V1 signer against the SDK and documentation vectors,
// the client's addressing and error mapping, and the adapter's class,
// restore, ACL and header rules against the fake bucket (which checks every
// signature).
#include "mig_worker/oss_data_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mig_worker/data_source.h"
#include "mig_worker/fakes/oss_fake.h"
#include "mig_worker/oss_client.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeObject;
using fl::testing::Object;
using fl::testing::OssFake;
using fl::testing::OssFakeServer;

nlohmann::json Vectors() {
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/oss.json");
  return nlohmann::json::parse(in);
}

// "/bucket/key" -> bucket, key.
std::pair<std::string, std::string> SplitResource(const std::string& resource) {
  size_t slash = resource.find('/', 1);
  return {resource.substr(1, slash - 1), resource.substr(slash + 1)};
}

TEST(OssSigner, ReproducesTheDocumentedAndSdkVectors) {
  int checked = 0;
  const nlohmann::json all = Vectors();
  for (const auto& v : all["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::map<std::string, std::string> headers;
    std::string bucket, key, authorization, ak, sk = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";
    std::map<std::string, std::string> params;
    std::string method;
    if (v.contains("input")) {
      const auto& in = v["input"];
      for (const auto& [name, value] : in["headers"].items()) headers[name] = value;
      headers["Date"] = in["date"];
      std::tie(bucket, key) = SplitResource(in["resource"]);
      if (in["subres"].is_object()) {
        for (const auto& [name, value] : in["subres"].items()) params[name] = value;
      }
      method = in["method"];
      ak = in["accessKeyId"];
      sk = in["accessKeySecret"];
      authorization = v["authorization"];
      EXPECT_EQ(OssSignature(sk, v["stringToSign"].get<std::string>()), v["signature"]);
    } else {
      // What the SDK client sent: x-oss-date, a guessed Content-Type.
      const auto& c = v["client"];
      for (const auto& [name, value] : c["headers"].items()) {
        if (name != "authorization") headers[name] = value;
      }
      std::string url = c["url"];
      bucket = "example-bucket";
      key = v.value("key", std::string("photos/2024/cat.jpg"));
      if (url.ends_with("?acl=")) params["acl"] = "";
      method = c["method"];
      ak = "EXAMPLEAK0123456789";
      authorization = c["headers"]["authorization"];
      // The escaped path of the key is what the client put on the wire.
      EXPECT_NE(url.find(".aliyuncs.com/" + qmx::util::UriEncode(key, false)), std::string::npos);
    }
    std::string sts =
        OssStringToSign(method, headers, OssCanonicalizedResource(bucket, key, params));
    EXPECT_EQ(sts, v["stringToSign"].get<std::string>());
    EXPECT_EQ(OssAuthorization(ak, sk, sts), authorization);
    ++checked;
  }
  EXPECT_EQ(checked, 9);
}

TEST(OssSigner, ResourceKeepsOnlySortedSubResourcesAndHeadersAreCanonical) {
  EXPECT_EQ(
      OssCanonicalizedResource("b", "k/x y", {{"uploadId", "u1"}, {"foo", "bar"}, {"acl", ""}}),
      "/b/k/x y?acl&uploadId=u1");
  EXPECT_EQ(OssCanonicalizedResource("", "", {}), "/");
  EXPECT_EQ(OssStringToSign(
                "GET",
                {{"X-OSS-Meta-B", "  2 "}, {"x-oss-a", "1"}, {"Date", "D"}, {"Range", "bytes=0-1"}},
                "/b/k"),
            "GET\n\n\nD\nx-oss-a:1\nx-oss-meta-b:2\n/b/k");
}

TEST(OssClientSetup, BucketNamesAndEndpointsAreChecked) {
  struct Case {
    std::string endpoint, bucket;
    bool ok;
    int wraps;  // "wrong source information, init error: " prefixes
  } cases[] = {
      {"oss-cn-hangzhou.aliyuncs.com", "example-bucket", true, 0},
      {"https://oss-cn-hangzhou.aliyuncs.com", "my_bucket_1", true, 0},
      {"oss-cn-hangzhou.aliyuncs.com", "Upper", false, 1},
      {"oss-cn-hangzhou.aliyuncs.com", "-dash", false, 1},
      {"oss-cn-hangzhou.aliyuncs.com", "ab", false, 1},
      {"oss-cn-hangzhou.aliyuncs.com", std::string(64, 'a'), false, 1},
      // A client failure is wrapped by the client and again by the handle.
      {"ftp://oss-cn-hangzhou.aliyuncs.com", "example-bucket", false, 2},
      {"http://host/path", "example-bucket", false, 2},
      {"", "example-bucket", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket);
    auto handle = getOssBucket("ak", "sk", c.endpoint, c.bucket);
    ASSERT_EQ(handle.ok(), c.ok) << handle.status().ToString();
    if (c.ok) continue;
    std::string text = handle.status().ToString();
    int wraps = 0;
    for (size_t at = 0;
         (at = text.find("wrong source information, init error: ", at)) != std::string::npos;
         ++at) {
      ++wraps;
    }
    EXPECT_EQ(wraps, c.wraps) << text;
  }
}

TEST(ParseDecimalInt64, AcceptsOnlyDecimalNumbersInRange) {
  EXPECT_EQ(*ParseDecimalInt64("0"), 0);
  EXPECT_EQ(*ParseDecimalInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseDecimalInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "12a", " 1", "0x10", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseDecimalInt64(bad).status().IsCode(ErrorCode::kInvalidArgument));
  }
  EXPECT_EQ(ParseDecimalInt64("").status().ToString(), "parsing \"\": invalid syntax");
}

class OssSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fake_.Start(), ""); }
  Result<std::unique_ptr<DataSource>> Open(const std::string& key, const std::string& acl = "") {
    task_ = fake_.Task(key, 0);
    if (!acl.empty()) task_.DstAcl = acl;
    return newDataSource(task_, 3);
  }
  OssFake fake_;
  common::TaskInfo task_;
};

std::string Restored(int64_t offset) {
  return "ongoing-request=\"false\", expiry-date=\"" +
         FormatRfc1123Gmt(static_cast<int64_t>(std::time(nullptr)) + offset) + "\"";
}

TEST_F(OssSourceTest, StorageClassTable) {
  struct Case {
    std::string cls, restore;
    std::string want;  // destination class, or the error text
    bool ok;
  } cases[] = {
      {"", "", "STANDARD", true},  // the fake writes "Standard"
      {"IA", "", "STANDARD_IA", true},
      {"Archive", Restored(3600), "COLD", true},
      {"Archive", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing",
       false},
      {"Archive", "ongoing-request=\"true\"",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing",
       false},
      {"Archive", Restored(-10),
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing",
       false},
      {"STANDARD", "", "source storage class: STANDARD not support", false},
      {"ColdArchive", "", "source storage class: ColdArchive not support", false},
      {OssFakeServer::kNoClass, "", "source storage class:  not support", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.restore);
    FakeObject o = Object("data");
    o.storage_class = c.cls;
    o.restore = c.restore;
    fake_.Put("obj", o);
    auto ds = Open("obj");
    ASSERT_EQ(ds.ok(), c.ok) << ds.status().ToString();
    if (c.ok) {
      EXPECT_EQ((*ds)->getMeta().args.StorageClass, c.want);
      EXPECT_EQ((*ds)->getMeta().storageClass, "Standard");  // the task's label
    } else {
      EXPECT_EQ(ds.status().ToString(), c.want);
    }
  }
}

TEST_F(OssSourceTest, AclRuleUnderSameAsSource) {
  struct Case {
    std::string acl, want;
  } cases[] = {
      {"public-read", "public-read"},
      {"public-read-write", "public-read"},
      {"private", "private"},
      // Follows the bucket: private even in a public bucket.
      {"default", "private"},
  };
  fake_.Put("obj", Object("data"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl);
    fake_.server().SetAcl("obj", c.acl);
    auto ds = Open("obj", "SAME_AS_SOURCE");
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.CannedAcl, c.want);
  }
  // Another ACL setting never reads the source ACL.
  fake_.server().ClearRequests();
  auto ds = Open("obj", "public-read");
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ((*ds)->getMeta().args.CannedAcl, "");
  for (const auto& r : fake_.server().Requests()) EXPECT_EQ(r.params.count("acl"), 0u);
}

TEST_F(OssSourceTest, HeadersAreCarriedAndUserMetadataIsNot) {
  FakeObject o = Object("hello world");
  o.content_type = "text/plain";
  o.user_meta = {{"owner", "alice"}};
  fake_.Put("dir/a b+c%d~ü.txt", o);
  auto ds = Open("dir/a b+c%d~ü.txt");
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  const auto args = (*ds)->getMeta().args;
  EXPECT_EQ(args.ContentLength, 11);
  EXPECT_EQ(args.ContentType, "text/plain");
  EXPECT_EQ(args.CacheControl, "max-age=60");
  EXPECT_EQ(args.ContentMD5, Base64Encode(Md5("hello world")));
  EXPECT_TRUE(args.UserMeta.empty());
  EXPECT_EQ((*ds)->getLastModified(), "Sun, 01 Jan 2023 00:00:00 GMT");
  // The key went out escaped, virtual-hosted on the bucket's host.
  const auto reqs = fake_.server().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/dir/a b+c%d~ü.txt");
  EXPECT_EQ(reqs.back().headers.find("Host")->second,
            "example-bucket.localhost:" + std::to_string(fake_.server().port()));
}

TEST_F(OssSourceTest, IpEndpointsArePathStyle) {
  fake_.Put("k", Object("abc"));
  common::TaskInfo t = fake_.Task("k", 3);
  t.SrcEndpoint = fake_.server().endpoint();  // http://127.0.0.1:port
  auto ds = newDataSource(t, 4);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  EXPECT_EQ(fake_.server().Requests().back().path, "/example-bucket/k");
  auto body = (*ds)->getBodyStream({"u", 1, 1, 2, 2});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(body->Size(), 2);
}

TEST_F(OssSourceTest, ServiceErrorsKeepCodeRequestIdAndClass) {
  fake_.Put("k", Object("abc"));
  // HEAD answers carry no body: the status and the request-id header.
  common::TaskInfo t = fake_.Task("k", 3);
  t.SrcSk = "wrong-secret";
  auto bad = newDataSource(t, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_EQ(bad.status().http_status(), 403);
  EXPECT_EQ(bad.status().request_id(), "oss-fake-rid");

  auto missing = Open("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));

  // GET answers carry the XML error.
  auto client = getOssBucket(OssFakeServer::kAk, "wrong-secret", t.SrcEndpoint, t.SrcBucketName);
  ASSERT_TRUE(client.ok());
  auto got = (*client)->GetObject("k", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), "SignatureDoesNotMatch");
  EXPECT_EQ(got.status().message(), "fake SignatureDoesNotMatch");
  EXPECT_EQ(got.status().request_id(), "oss-fake-rid");

  // A read failing after construction is wrapped with the adapter's text.
  auto ds = Open("k");
  ASSERT_TRUE(ds.ok());
  fake_.SetFault(fl::testing::FakeFault::kForbidden);
  auto body = (*ds)->getBodyStream({"", 0, 0, 0, 3});
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(
      body.status().ToString().starts_with("get source object body error: [Code: AccessDenied"))
      << body.status().ToString();
  EXPECT_TRUE(body.status().IsCode(ErrorCode::kPermissionDenied));
  // The ACL read failing fails the constructor with its own text.
  auto acl = Open("k", "SAME_AS_SOURCE");
  ASSERT_FALSE(acl.ok());
  fake_.SetFault(fl::testing::FakeFault::kNone);
}

TEST_F(OssSourceTest, ReadsOfTheWrongRangeFail) {
  fake_.Put("k", Object(std::string(1000, 'x')));
  auto ds = Open("k");
  ASSERT_TRUE(ds.ok());
  // Two-value check: a body longer than asked (server ignoring Range).
  fake_.SetFault(fl::testing::FakeFault::kIgnoreRange);
  auto body = (*ds)->getBodyStream({"u", 1, 0, 99, 100});
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.status().ToString().starts_with("get body stream size: "))
      << body.status().ToString();
}

TEST_F(OssSourceTest, LengthlessAnswers) {
  fake_.Put("k", Object("0123456789"));
  auto ds = Open("k");
  ASSERT_TRUE(ds.ok());
  fake_.server().SetNoLength(true);
  // A HEAD without Content-Length fails construction with the parse error.
  auto headless = Open("k");
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.status().ToString(), "parsing \"\": invalid syntax");
  // A whole read without a declared length passes the two-value check when
  // exactly the object's bytes arrive.
  auto body = (*ds)->getBodyStream({"", 0, 0, 0, 10});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(body->Size(), 10);
}

}  // namespace
}  // namespace fl::mig_worker
