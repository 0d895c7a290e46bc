// The COS source: the request signature against the documentation and SDK
// vectors, the client's endpoint handling and error mapping, and the
// adapter's class, restore, ACL and length rules against the fake bucket
// (which checks every signature).
#include "mig_worker/cos_data_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mig_worker/cos_client.h"
#include "mig_worker/data_source.h"
#include "mig_worker/fakes/cos_fake.h"

namespace fl::mig_worker {
namespace {

using fl::testing::CosFake;
using fl::testing::CosFakeServer;
using fl::testing::FakeObject;
using fl::testing::Object;

nlohmann::json Vector(const std::string& name) {
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/cos.json");
  const nlohmann::json all = nlohmann::json::parse(in);
  for (const auto& v : all["vectors"]) {
    if (v["name"] == name) return v;
  }
  ADD_FAILURE() << "no vector " << name;
  return {};
}

// The value of `field` ("q-header-list"...) in an Authorization value.
std::string AuthField(const std::string& auth, const std::string& field) {
  size_t at = auth.find(field + "=");
  if (at == std::string::npos) return "";
  at += field.size() + 1;
  return auth.substr(at, auth.find('&', at) - at);
}

void ExpectSigned(const nlohmann::json& v, const CosSignature& s) {
  if (v.contains("signKey")) {
    EXPECT_EQ(s.signKey, v["signKey"]);
  }
  EXPECT_EQ(s.httpString, v["httpString"]);
  EXPECT_EQ(s.stringToSign, v["stringToSign"]);
  EXPECT_EQ(s.authorization, v["authorization"]);
}

TEST(CosSigner, ReproducesTheDocumentationExamples) {
  const std::string id = "AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q";
  const std::string key = "BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz";
  const std::string host = "examplebucket-1250000000.cos.ap-beijing.myqcloud.com";
  ExpectSigned(Vector("cos-doc-example-put"), CosSign(id, key, "PUT", "/exampleobject(腾讯云)", {},
                                                      {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
                                                       {"Content-Type", "text/plain"},
                                                       {"Content-Length", "13"},
                                                       {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
                                                       {"x-cos-acl", "private"},
                                                       {"x-cos-grant-read", "uin=\"100000000011\""},
                                                       {"Host", host}},
                                                      "1557989151;1557996351"));
  ExpectSigned(Vector("cos-doc-example-get-with-params"),
               CosSign(id, key, "GET", "/exampleobject(腾讯云)",
                       {{"response-content-type", "application/octet-stream"},
                        {"response-cache-control", "max-age=600"}},
                       {{"Date", "Thu, 16 May 2019 06:55:53 GMT"}, {"Host", host}},
                       "1557989753;1557996953"));
}

TEST(CosSigner, ReproducesTheSdkVectors) {
  for (const char* name :
       {"head-object", "get-object-range", "get-object-acl", "head-object-tricky-key"}) {
    SCOPED_TRACE(name);
    nlohmann::json v = Vector(name);
    const auto& in = v["input"];
    std::map<std::string, std::string> params, headers;
    for (const auto& [k, val] : in["Query"].items()) params[k] = val;
    for (const auto& [k, val] : in["Headers"].items()) headers[k] = val;
    ExpectSigned(v, CosSign(in["SecretId"].get<std::string>(), in["SecretKey"].get<std::string>(),
                            in["Method"].get<std::string>(), "/" + in["Key"].get<std::string>(),
                            params, headers, in["KeyTime"].get<std::string>()));
  }
  // What the SDK client sent: the listed headers with their wire values.
  for (const char* name : {"client-head-object", "client-get-object-range", "client-get-object-acl",
                           "client-head-object-tricky-key"}) {
    SCOPED_TRACE(name);
    nlohmann::json v = Vector(name);
    const auto& c = v["client"];
    const std::string auth = c["headers"]["authorization"];
    std::map<std::string, std::string> headers, params;
    std::string list = AuthField(auth, "q-header-list");
    for (size_t pos = 0; pos < list.size();) {
      size_t semi = std::min(list.find(';', pos), list.size());
      std::string h = list.substr(pos, semi - pos);
      headers[h] = c["headers"][h];
      pos = semi + 1;
    }
    if (c["url"].get<std::string>().ends_with("?acl=")) params["acl"] = "";
    const std::string key = v.value("key", std::string("photos/2024/cat.jpg"));
    EXPECT_NE(c["url"].get<std::string>().find(".myqcloud.com/" + qmx::util::UriEncode(key, false)),
              std::string::npos);
    CosSignature s = CosSign("EXAMPLEAK0123456789", "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012",
                             c["method"].get<std::string>(), "/" + key, params, headers,
                             AuthField(auth, "q-sign-time"));
    EXPECT_EQ(s.authorization, auth);
  }
}

TEST(CosAclRule, OnlyAnUnnamedGranteeWithReadIsPublic) {
  auto group = [](std::string perm) {
    CosGrant g;
    g.hasGrantee = true;
    g.uri = "http://cam.qcloud.com/groups/global/AllUsers";
    g.hasPermission = true;
    g.permission = std::move(perm);
    return g;
  };
  CosGrant owner;
  owner.hasGrantee = owner.hasPermission = true;
  owner.id = owner.displayName = "qcs::cam::uin/1:uin/1";
  owner.permission = "FULL_CONTROL";
  CosGrant named_read = owner;
  named_read.permission = "READ";
  CosGrant no_grantee = group("READ");
  no_grantee.hasGrantee = false;
  CosGrant no_perm = group("");
  no_perm.hasPermission = false;
  CosGrant anonymous;  // a grantee element with neither ID nor name
  anonymous.hasGrantee = anonymous.hasPermission = true;
  anonymous.permission = "READ";

  struct Case {
    std::vector<CosGrant> grants;
    std::string want;
  } cases[] = {
      {{}, "private"},
      {{owner}, "private"},
      {{owner, group("READ")}, "public-read"},
      {{group("WRITE")}, "private"},
      {{group("FULL_CONTROL")}, "private"},
      {{group("read")}, "private"},
      {{named_read}, "private"},
      {{no_grantee}, "private"},
      {{no_perm}, "private"},
      {{anonymous}, "public-read"},
      {{group("WRITE"), owner, group("READ")}, "public-read"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CosCannedAcl(cases[i].grants), cases[i].want) << "case " << i;
  }
}

TEST(CosClientSetup, EndpointAndKeyErrors) {
  struct Case {
    std::string endpoint, ak;
    std::string prefix;  // "" = ok
  } cases[] = {
      {"https://b-1.cos.ap-guangzhou.myqcloud.com", "ak", ""},
      {"b-1.cos.ap-guangzhou.myqcloud.com", "ak", ""},
      {"ftp://b-1.cos.ap-guangzhou.myqcloud.com", "ak", "parse source endpoint error: "},
      {"http://", "ak", "parse source endpoint error: "},
      {"http://b-1.cos.x.com:99999", "ak", "parse source endpoint error: "},
      {"http://b-1.cos.x.com", "", "wrong source information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = getCosClient(c.ak, "sk", c.endpoint);
    if (c.prefix.empty()) {
      EXPECT_TRUE(client.ok()) << client.status().ToString();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_TRUE(client.status().ToString().starts_with(c.prefix)) << client.status().ToString();
    }
  }
}

class CosSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fake_.Start(), ""); }
  Result<std::unique_ptr<DataSource>> Open(const std::string& key, const std::string& acl = "") {
    task_ = fake_.Task(key, 0);
    if (!acl.empty()) task_.DstAcl = acl;
    return newDataSource(task_, 3);
  }
  CosFake fake_;
  common::TaskInfo task_;
};

std::string Restore(int64_t offset) {
  return "ongoing-request=\"false\", expiry-date=\"" +
         FormatRfc1123Gmt(static_cast<int64_t>(std::time(nullptr)) + offset) + "\"";
}

TEST_F(CosSourceTest, StorageClassTable) {
  const std::string frozen = " not allow download, it must be retrieved after thawing";
  struct Case {
    std::string cls, restore;
    std::string want;  // destination class, or the error text
    bool ok;
  } cases[] = {
      {"", "", "STANDARD", true},
      {"STANDARD", "", "STANDARD", true},
      {"MAZ_STANDARD", "", "STANDARD", true},
      {"STANDARD_IA", "", "STANDARD_IA", true},
      {"MAZ_STANDARD_IA", "", "STANDARD_IA", true},
      {"ARCHIVE", Restore(3600), "COLD", true},
      {"DEEP_ARCHIVE", Restore(3600), "COLD", true},
      {"ARCHIVE", "", "source storage class: ARCHIVE" + frozen, false},
      {"DEEP_ARCHIVE", Restore(-5), "source storage class: DEEP_ARCHIVE" + frozen, false},
      {"DEEP_ARCHIVE", "ongoing-request=\"true\"", "source storage class: DEEP_ARCHIVE" + frozen,
       false},
      {"INTELLIGENT_TIERING", "", "source storage class: INTELLIGENT_TIERING not support", false},
      {"Standard", "", "source storage class: Standard not support", false},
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
      EXPECT_EQ((*ds)->getMeta().storageClass, "STANDARD");  // the task's label
    } else {
      EXPECT_EQ(ds.status().ToString(), c.want);
    }
  }
}

TEST_F(CosSourceTest, AclFromTheGrantList) {
  fake_.Put("obj", Object("data"));
  struct Case {
    std::string grants, want;
  } cases[] = {
      {CosFakeServer::kPublicGrant, "public-read"},
      {std::string(CosFakeServer::kOwnerGrant) + CosFakeServer::kPublicGrant, "public-read"},
      {CosFakeServer::kOwnerGrant, "private"},
      {"<Grant><Grantee><URI>http://cam.qcloud.com/groups/global/AllUsers</URI></Grantee>"
       "<Permission>WRITE</Permission></Grant>",
       "private"},
      {"<Grant><Grantee><ID>u</ID><DisplayName>u</DisplayName></Grantee>"
       "<Permission>READ</Permission></Grant>",
       "private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grants);
    fake_.server().SetGrants("obj", c.grants);
    auto ds = Open("obj", "SAME_AS_SOURCE");
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.CannedAcl, c.want);
  }
}

TEST_F(CosSourceTest, HeadersErrorsAndLengthChecks) {
  FakeObject o = Object(std::string(1000, 'z'));
  o.content_type = "image/png";
  o.user_meta = {{"a", "1"}};
  fake_.Put("dir/a b+c%d~ü.txt", o);
  auto ds = Open("dir/a b+c%d~ü.txt");
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  const auto args = (*ds)->getMeta().args;
  EXPECT_EQ(args.ContentLength, 1000);
  EXPECT_EQ(args.ContentType, "image/png");
  EXPECT_EQ(args.ContentDisposition, "attachment");
  EXPECT_EQ(args.ContentMD5, "");
  EXPECT_TRUE(args.UserMeta.empty());
  EXPECT_EQ((*ds)->getLastModified(), "Sun, 01 Jan 2023 00:00:00 GMT");

  // Three-value check: the declared length of a whole-object answer to a
  // part read differs from the part's length.
  fake_.SetFault(fl::testing::FakeFault::kIgnoreRange);
  auto part = (*ds)->getBodyStream({"u", 1, 0, 99, 100});
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.status().ToString(),
            "get body stream size: 100 not match the actual content length: 100, or "
            "content_length: 1000");
  fake_.SetFault(fl::testing::FakeFault::kForbidden);
  auto denied = (*ds)->getBodyStream({"", 0, 0, 0, 1000});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(
      denied.status().ToString().starts_with("get source object error: [Code: AccessDenied"))
      << denied.status().ToString();
  EXPECT_TRUE(denied.status().IsCode(ErrorCode::kPermissionDenied));
  fake_.SetFault(fl::testing::FakeFault::kNone);

  // A wrongly signed HEAD: the status and the request-id header.
  common::TaskInfo t = fake_.Task("dir/a b+c%d~ü.txt", 1000);
  t.SrcSk = "wrong";
  auto bad = newDataSource(t, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_EQ(bad.status().request_id(), "cos-fake-rid");
  auto missing = Open("nope");
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
}

TEST_F(CosSourceTest, LengthlessAnswersFail) {
  fake_.Put("k", Object("0123456789"));
  auto ds = Open("k");
  ASSERT_TRUE(ds.ok());
  fake_.server().SetNoLength(true);
  auto headless = Open("k");
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.status().ToString(), "parsing \"\": invalid syntax");
  // A read answer of unknown length declares -1 and fails the three-value
  // check even when the right bytes arrive.
  auto body = (*ds)->getBodyStream({"", 0, 0, 0, 10});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.status().ToString(),
            "get body stream size: 10 not match the actual content length: 10, or "
            "content_length: -1");
}

}  // namespace
}  // namespace fl::mig_worker
