// The tav object operations against the store simulator over real loopback
// HTTP: the simulator checks every signature and Content-MD5, keeps what is
// written and logs the requests it saw. A few wire details the simulator
// cannot show (very large headers, bucket hosts) use a scripted loopback
// server instead.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "qmx/core/loopback_testutil.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/tav_sim_testutil.h"
#include "utils/clock.h"

namespace fl::qmx::tav {
namespace {

using std::chrono::milliseconds;

// Fixture that shares one simulator across the suite and gives each test an emptied store and a
// new client. The client waits between attempts through clock_, so tests can read the back-off
// from Sleeps(). gtest builds a new fixture object per test, so that list starts empty each time.
class TavOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::InitClient(/*redirect_disabled=*/true);
    // Held by a static pointer because it must outlive the fixture objects, which come and go with
    // each test; TearDownTestSuite frees it.
    sim_ = new fl::testing::TavSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // A simulator that did not start is reported here rather than in SetUpTestSuite: a fatal
    // failure in SetUp makes gtest skip the test body, so no test runs against a dead endpoint.
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    // Tests reuse bucket "b" and keys such as "k", and they count log records exactly, so objects
    // or records left by an earlier test would break them.
    ASSERT_TRUE(sim_->Reset());
    Result<std::shared_ptr<Client>> c =
        NewClientWithConfig({sim_->ak(), sim_->sk(), sim_->endpoint(), true}, &clock_);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = *c;
  }

  // The simulator's log records of requests with this method. The
  // simulator logs a request after answering it, so the call waits (at most
  // two seconds) until `expected` records are there.
  std::vector<nlohmann::json> Logged(const std::string& method, size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      // Rebuilt from the whole log on every pass, so a record is never counted twice. `expected`
      // is a lower bound and not a cut-off: further records are returned too, and after the
      // deadline the list may be shorter. Callers therefore assert the exact size before they
      // index into it.
      std::vector<nlohmann::json> out;
      for (const auto& r : sim_->Requests()) {
        if (r.value("method", "") == method) out.push_back(r);
      }
      if (out.size() >= expected || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static fl::testing::TavSim* sim_;
  // Declared before client_ because members are destroyed in reverse order: the client was given
  // this clock's address and must let go of it first.
  FakeClock clock_;
  std::shared_ptr<Client> client_;
};
fl::testing::TavSim* TavOpsTest::sim_ = nullptr;

// The header names the simulator recorded as signed, in recorded order; a record without that
// field gives an empty list.
std::vector<std::string> SignedNames(const nlohmann::json& rec) {
  return rec.value("signedHeaders", std::vector<std::string>{});
}

TEST_F(TavOpsTest, NewClientWithConfigChecksKeys) {
  EXPECT_EQ(NewClientWithConfig({"", "sk", "h"}).status(),
            Status::ClientError("accessKeyId should not be empty"));
  EXPECT_EQ(NewClientWithConfig({"ak", "", "h"}).status(),
            Status::ClientError("secretKey should not be empty"));
  // One empty key is an error, but two empty keys ask for an anonymous client: Credentials stays
  // unset. The empty endpoint is accepted as well and is filled with the default one, from which
  // the checks below go on to the other defaults, such as 1200000 ms (20 minutes) for the
  // connection time-out.
  Result<std::shared_ptr<Client>> anon = NewClientWithConfig({"", "", ""});
  ASSERT_TRUE(anon.ok());
  const QmxClientConfiguration& cfg = (*anon)->GetQmxClientConfig();
  EXPECT_FALSE(cfg.Credentials.has_value());
  EXPECT_EQ(cfg.Endpoint, "https://tav-bj.tavcloud.com");
  EXPECT_EQ(cfg.Region, "bj");
  EXPECT_EQ(cfg.ConnectionTimeoutInMillis, 1200000);
  EXPECT_EQ(cfg.SignOption.ExpireSeconds, 1800);
  EXPECT_EQ(cfg.SignOption.HeadersToSign, auth::DEFAULT_HEADERS_TO_SIGN());
}

TEST_F(TavOpsTest, LargePutWithEveryHeaderThenHead) {
  std::string content(8 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), a prime length that does not divide
  // power-of-two buffer sizes. A block of 4096 bytes sent twice or out of place would shift the
  // pattern by 80 positions and so show up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  Result<Body> body = NewBodyFromString(content);
  ASSERT_TRUE(body.ok());
  api::PutObjectArgs args;
  args.ContentLength = static_cast<int64_t>(content.size());
  args.ContentType = "application/x-test";
  args.CacheControl = "no-cache";
  args.StorageClass = "STANDARD_IA";
  args.CannedAcl = "public-read";
  args.UserMeta = {{"color", "red"}, {"my-key", "v"}};
  Result<std::string> etag = api::PutObject(*client_, "b", "dir/obj 1", &*body, &args);
  ASSERT_TRUE(etag.ok()) << etag.status().ToString();
  EXPECT_FALSE(etag->empty());
  // The ETag is handed back without the quotes that HTTP puts around it, so it can be compared
  // directly with the one from the HEAD below.
  EXPECT_EQ(etag->find('"'), std::string::npos);
  // ObjectBody gives an optional, so a missing object compares unequal and fails the check instead
  // of being dereferenced.
  EXPECT_EQ(sim_->ObjectBody("b", "dir/obj 1"), content);

  std::vector<nlohmann::json> puts = Logged("PUT", 1);
  ASSERT_EQ(puts.size(), 1u);
  const nlohmann::json& h = puts[0]["headers"];
  // The 8 MiB body waits for the server's go-ahead before it is sent. The tests in this fixture
  // fix only the two sides of that choice: bodies of 1 MiB and more send the header, bodies of
  // 1000 bytes and less do not.
  EXPECT_EQ(h.value("expect", ""), "100-continue");
  EXPECT_EQ(h.value("content-length", ""), std::to_string(content.size()));
  EXPECT_EQ(h.value("content-md5", ""), body->ContentMD5());
  EXPECT_EQ(h.value("x-qmx-acl", ""), "public-read");
  EXPECT_EQ(h.value("x-qmx-storage-class", ""), "STANDARD_IA");
  EXPECT_EQ(puts[0].value("path", ""), "/b/dir/obj 1");
  // The list is compared whole and in order, so a header that is newly signed or no longer signed
  // fails here. Expect was sent and CacheControl was set, yet neither is signed, while both
  // metadata entries are.
  EXPECT_EQ(SignedNames(puts[0]),
            (std::vector<std::string>{"content-length", "content-md5", "content-type", "host",
                                      "x-qmx-acl", "x-qmx-date", "x-qmx-meta-color",
                                      "x-qmx-meta-my-key", "x-qmx-storage-class"}));

  Result<api::GetObjectMetaResult> meta = api::GetObjectMeta(*client_, "b", "dir/obj 1");
  ASSERT_TRUE(meta.ok()) << meta.status().ToString();
  EXPECT_EQ(meta->ETag, *etag);
  EXPECT_EQ(meta->ContentLength, static_cast<int64_t>(content.size()));
  EXPECT_EQ(meta->ContentType, "application/x-test");
  EXPECT_EQ(meta->StorageClass, "STANDARD_IA");
  EXPECT_FALSE(meta->LastModified.empty());
  ASSERT_TRUE(meta->UserMeta.has_value());
  // The names lose their x-qmx-meta- prefix and return in canonical header case, so "my-key" went
  // out and "My-Key" comes back. Code that looks up metadata after a HEAD must use that form; the
  // values are unchanged.
  EXPECT_EQ(*meta->UserMeta,
            (std::map<std::string, std::string>{{"Color", "red"}, {"My-Key", "v"}}));
}

TEST_F(TavOpsTest, ContentLengthSendsOnlyThePrefix) {
  Result<Body> body = NewBodyFromString("0123456789abcdefghij");
  api::PutObjectArgs args;
  // Ten of the body's twenty bytes. Content-MD5 must then cover those ten alone, since the
  // simulator checks it against what arrives and the digest of the full body would not match.
  args.ContentLength = 10;
  ASSERT_TRUE(api::PutObject(*client_, "b", "k", &*body, &args).ok());
  EXPECT_EQ(sim_->ObjectBody("b", "k"), "0123456789");
  std::vector<nlohmann::json> puts = Logged("PUT", 1);
  ASSERT_EQ(puts.size(), 1u);
  // md5("0123456789") by `printf 0123456789 | openssl dgst -md5 -binary | base64`.
  EXPECT_EQ(puts[0]["headers"].value("content-md5", ""), "eB5eJF1ptWaXm4bijSPyxw==");
  EXPECT_EQ(puts[0]["headers"].value("content-length", ""), "10");
  EXPECT_EQ(puts[0]["headers"].count("expect"), 0u);

  // The same body is used again, and the error still reports all 20 bytes: the limit is the body's
  // full size, not what the first upload left over.
  args.ContentLength = 30;
  EXPECT_EQ(api::PutObject(*client_, "b", "k2", &*body, &args).status(),
            Status::ClientError("ContentLength 30 is bigger than body size 20"));
  EXPECT_EQ(Logged("PUT", 1).size(), 1u);  // nothing sent
}

TEST_F(TavOpsTest, ArgumentErrorsSendNothing) {
  Result<Body> body = NewBodyFromString("x");
  api::InitiateMultipartUploadArgs init_args;
  // The trailing space matters: values are matched exactly, with no trimming, just as "standard"
  // below shows that case is not folded.
  init_args.StorageClass = "COLD ";
  // Takes the arguments by value so that each case works on its own copy, whose address stays
  // valid for the length of the call.
  auto put = [&](api::PutObjectArgs a) { return api::PutObject(*client_, "b", "k", &*body, &a); };
  api::PutObjectArgs lower_class;
  lower_class.StorageClass = "standard";
  api::PutObjectArgs bad_acl;
  bad_acl.CannedAcl = "authenticated-read";
  api::PutObjectArgs big_meta;
  big_meta.UserMeta = {{"k", std::string(32768, 'v')}};  // 1 + 32768 bytes
  // The calls run while this table is being built, so by the time the loop compares the results
  // all seven have returned, and the one look at the log after it covers them all.
  const std::pair<Status, Status> cases[] = {
      {put(lower_class).status(), Status::ClientError("invalid storage class value: standard")},
      {put(bad_acl).status(), Status::ClientError("invalid canned acl value: authenticated-read")},
      {put(big_meta).status(), Status::ClientError("MetadataTooLarge")},
      {api::PutObject(*client_, "b", "k", nullptr, nullptr).status(),
       Status::ClientError("PutObject body should not be emtpy")},
      {api::UploadPart(*client_, "b", "k", "u", 1, nullptr, nullptr).status(),
       Status::ClientError("upload part content should not be empty")},
      {api::CompleteMultipartUpload(*client_, "b", "k", "u", nullptr, {}).status(),
       Status::ClientError("upload body info should not be emtpy")},
      {api::InitiateMultipartUpload(*client_, "b", "k", "", &init_args).status(),
       Status::ClientError("invalid storage class value: COLD ")},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want) << got.ToString();
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(TavOpsTest, EmptyObjectFromString) {
  Result<std::string> etag = client_->PutObjectFromString("b", "empty", "", nullptr);
  ASSERT_TRUE(etag.ok()) << etag.status().ToString();
  // The object's state record, not its body: the simulator's admin read of
  // an empty body waits for its connection time-out.
  nlohmann::json obj = sim_->Object("b", "empty");
  ASSERT_TRUE(obj.is_object());
  // The default of -1 keeps a record that lacks a size from passing as an empty object.
  EXPECT_EQ(obj.value("size", -1), 0);
  std::vector<nlohmann::json> puts = Logged("PUT", 1);
  ASSERT_EQ(puts.size(), 1u);
  // An empty body has no Content-MD5 at all, rather than the digest of zero bytes, but its length
  // is still sent as an explicit 0.
  EXPECT_EQ(puts[0]["headers"].count("content-md5"), 0u);
  EXPECT_EQ(puts[0]["headers"].value("content-length", ""), "0");

}

TEST_F(TavOpsTest, HeadOfMissingObjectFailsOnceWithNotFound) {
  Result<api::GetObjectMetaResult> meta = api::GetObjectMeta(*client_, "b", "missing");
  ASSERT_FALSE(meta.ok());
  EXPECT_TRUE(meta.status().IsServiceError());
  EXPECT_EQ(meta.status().http_status(), 404);
  // A response to HEAD carries no body, so there is no JSON error to decode. The code and the
  // message are made from the status line instead.
  EXPECT_EQ(meta.status().code(), "NotFound");
  EXPECT_EQ(meta.status().message(), "404 Not Found");
  EXPECT_EQ(Logged("HEAD", 1).size(), 1u);
  // One logged request and no recorded wait show that a 404 is final, unlike the 503 in
  // ServiceUnavailableIsRetriedWithIdenticalRequests.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(TavOpsTest, GetObjectRangesAndOverrides) {
  std::string content;
  for (int i = 0; i < 200; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(client_->PutObjectFromString("b", "r", content, nullptr).ok());

  // A known name turns into a query parameter with a "response" prefix, here responseContentType;
  // an unknown one is dropped without an error.
  const std::map<std::string, std::string> overrides = {{"ContentType", "text/x-override"},
                                                        {"Bogus", "ignored"}};
  // One way to give the range: two numbers are an inclusive first and last byte (0 to 99 is 100
  // bytes), one number runs to the end, and none asks for the whole object. An empty `header`
  // means that no Range header may be sent, which matches the default used when the log is read.
  struct Case {
    std::vector<int64_t> range;
    std::string header;
    std::string want;
  };
  const Case cases[] = {
      {{0, 99}, "bytes=0-99", content.substr(0, 100)},
      {{100}, "bytes=100-", content.substr(100)},
      {{}, "", content},
  };
  for (const Case& c : cases) {
    // Leaves only this pass's GET in the log, so the count of one and the index 0 below hold on
    // every pass.
    ASSERT_TRUE(sim_->ClearRequests());
    Result<api::GetObjectResult> got = api::GetObject(*client_, "b", "r", &overrides, c.range);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    Result<std::string> bytes = http::ReadAll(*got->Body);
    // Closed before the result is asserted, so a failed read does not leave the body open when the
    // test returns.
    got->Body->Close();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, c.want) << c.header;
    std::vector<nlohmann::json> gets = Logged("GET", 1);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["headers"].value("range", ""), c.header);
    EXPECT_EQ(gets[0]["params"].value("responseContentType", ""), "text/x-override");
    EXPECT_EQ(gets[0]["params"].count("responseBogus"), 0u);
  }
}

TEST_F(TavOpsTest, GetObjectAcl) {
  api::PutObjectArgs args;
  args.CannedAcl = "public-read";
  ASSERT_TRUE(client_->PutObjectFromString("b", "pub", "x", &args).ok());
  Result<api::GetObjectAclResult> acl = api::GetObjectAcl(*client_, "b", "pub");
  ASSERT_TRUE(acl.ok()) << acl.status().ToString();
  bool public_read = false;
  // Searches all grants instead of expecting one position: public-read must appear as READ granted
  // to "*" as the only grantee of its entry.
  for (const api::GrantType& g : acl->AccessControlList) {
    if (g.Grantee.size() == 1 && g.Grantee[0].Id == "*" &&
        std::find(g.Permission.begin(), g.Permission.end(), "READ") != g.Permission.end()) {
      public_read = true;
    }
  }
  EXPECT_TRUE(public_read);
  // Read before the second GetObjectAcl, which would add another GET and spoil the exact count.
  std::vector<nlohmann::json> gets = Logged("GET", 1);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0]["params"].contains("acl"));

  ASSERT_TRUE(client_->PutObjectFromString("b", "plain", "x", nullptr).ok());
  // An object stored without an ACL answers with an error, not with an empty list, so callers have
  // to treat this case apart from a real failure.
  acl = api::GetObjectAcl(*client_, "b", "plain");
  ASSERT_FALSE(acl.ok());
  EXPECT_NE(acl.status().ToString().find("ObjectAclNotExists"), std::string::npos);
}

TEST_F(TavOpsTest, MultipartLifeCycle) {
  api::InitiateMultipartUploadArgs init_args;
  init_args.StorageClass = "COLD";
  Result<api::InitiateMultipartUploadResult> init =
      api::InitiateMultipartUpload(*client_, "b", "big", "", &init_args);
  ASSERT_TRUE(init.ok()) << init.status().ToString();
  EXPECT_EQ(init->Bucket, "b");
  EXPECT_EQ(init->Key, "big");
  ASSERT_FALSE(init->UploadId.empty());

  // The sizes fall on both sides of the Expect choice checked below, and the different contents
  // reveal parts joined in the wrong order.
  const std::string parts[] = {std::string(1 << 20, 'a'), std::string(1000, 'b'), "tail"};
  api::CompleteMultipartUploadArgs done;
  for (int i = 0; i < 3; ++i) {
    Result<Body> body = NewBodyFromString(parts[i]);
    Result<std::string> etag =
        api::UploadPart(*client_, "b", "big", init->UploadId, i + 1, &*body, nullptr);
    ASSERT_TRUE(etag.ok()) << etag.status().ToString();
    // Part numbers start at 1, so index 0 is part 1. Each number is stored with the ETag its own
    // upload returned, and completion sends these pairs.
    done.Parts.push_back({i + 1, *etag});
  }
  done.UserMeta = {{"origin", "s3"}};
  Result<api::CompleteMultipartUploadResult> result =
      client_->CompleteMultipartUploadFromStruct("b", "big", init->UploadId, done);
  ASSERT_TRUE(result.ok()) << result.status().ToString();
  EXPECT_EQ(result->Bucket, "b");
  EXPECT_EQ(result->Key, "big");
  EXPECT_FALSE(result->ETag.empty());
  EXPECT_EQ(sim_->ObjectBody("b", "big"), parts[0] + parts[1] + parts[2]);

  // Taken before the second upload is started further down, which is a POST too. The calls ran one
  // after another, so record 0 is the initiation and record 1 the completion.
  std::vector<nlohmann::json> posts = Logged("POST", 2);
  ASSERT_EQ(posts.size(), 2u);
  // Initiation: default content type, storage class, no user metadata.
  EXPECT_EQ(posts[0]["headers"].value("content-type", ""), "application/octet-stream");
  EXPECT_EQ(posts[0]["headers"].value("x-qmx-storage-class", ""), "COLD");
  EXPECT_EQ(posts[0]["headers"].count("x-qmx-meta-origin"), 0u);
  EXPECT_TRUE(posts[0]["params"].contains("uploads"));
  // Completion: the JSON part list with its own Content-Md5, and the metadata.
  EXPECT_EQ(posts[1]["headers"].value("x-qmx-meta-origin", ""), "s3");
  EXPECT_FALSE(posts[1]["headers"].value("content-md5", "").empty());
  EXPECT_EQ(posts[1]["params"].value("uploadId", ""), init->UploadId);
  std::vector<nlohmann::json> puts = Logged("PUT", 3);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0]["params"].value("partNumber", ""), "1");
  EXPECT_EQ(puts[0]["headers"].value("expect", ""), "100-continue");  // a 1 MiB part
  EXPECT_EQ(puts[1]["headers"].count("expect"), 0u);

  // Abort of a second upload leaves no upload open.
  Result<api::InitiateMultipartUploadResult> other =
      api::InitiateMultipartUpload(*client_, "b", "gone", "text/plain", nullptr);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(api::AbortMultipartUpload(*client_, "b", "gone", other->UploadId).ok());
  nlohmann::json state = sim_->State();
  // Holds for both uploads of this test: completing "big" must have closed the first just as the
  // abort closed the second.
  EXPECT_TRUE(state["uploads"].empty()) << state.dump();
}

TEST_F(TavOpsTest, CompletionBodyEncoding) {
  api::CompleteMultipartUploadArgs args;
  // No parts are written as null, not as an empty array. The output is compared as text, so the
  // order of the fields counts as well.
  EXPECT_EQ(api::EncodeCompleteMultipartUploadBody(args), R"({"parts":null})");
  args.Parts = {{1, "e1"}, {2, "e\"2"}};
  EXPECT_EQ(api::EncodeCompleteMultipartUploadBody(args),
            R"({"parts":[{"partNumber":1,"eTag":"e1"},{"partNumber":2,"eTag":"e\"2"}]})");
}

TEST_F(TavOpsTest, ServiceUnavailableIsRetriedWithIdenticalRequests) {
  // Four failures use up every attempt: the first one and three retries. The waits double from 300
  // ms to 600 and 1200, and none follows the last failure.
  ASSERT_TRUE(sim_->SetFaults({{"error_next", 4}, {"error_status", 503}}));
  Result<Body> body = NewBodyFromString("retry me");
  Result<std::string> etag = api::PutObject(*client_, "b", "k", &*body, nullptr);
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.status().http_status(), 503);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<milliseconds>{milliseconds(300), milliseconds(600),
                                                        milliseconds(1200)}));
  std::vector<nlohmann::json> puts = Logged("PUT", 4);
  ASSERT_EQ(puts.size(), 4u);
  for (const auto& p : puts) {
    for (const char* h : {"x-qmx-request-id", "x-qmx-date", "content-md5", "content-length"}) {
      // The two defaults differ on purpose: a header missing from every attempt would otherwise
      // compare equal and pass.
      EXPECT_EQ(p["headers"].value(h, "?"), puts[0]["headers"].value(h, "!")) << h;
    }
    EXPECT_EQ(p.value("signed", false), true);
  }
  EXPECT_FALSE(sim_->ObjectBody("b", "k").has_value());

  // With one failure fewer the fourth attempt succeeds.
  ASSERT_TRUE(sim_->SetFaults({{"error_next", 3}}));
  EXPECT_TRUE(api::PutObject(*client_, "b", "k", &*body, nullptr).ok());
  // The body must be sent from its start on each attempt; a retry that continued where the last
  // one stopped would store less than the full text.
  EXPECT_EQ(sim_->ObjectBody("b", "k"), "retry me");
}

TEST_F(TavOpsTest, HtmlErrorPageIsMalformedJson) {
  // As many failures as a call has attempts, so the last answer is the text page even if a 500 is
  // retried.
  ASSERT_TRUE(sim_->SetFaults({{"error_next", 4}, {"error_status", 500}, {"error_body", "text"}}));
  Result<api::InitiateMultipartUploadResult> init =
      api::InitiateMultipartUpload(*client_, "b", "k", "", nullptr);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.status().code(), "MalformedJSON");
  EXPECT_EQ(init.status().message(), "Service json error message decode failed");
  // The HTTP status survives although the error body could not be decoded, so callers can still
  // tell a server failure by it.
  EXPECT_EQ(init.status().http_status(), 500);
}

TEST_F(TavOpsTest, BackupEndpointCarriesTheWriteWhenThePrimaryIsDown) {
  Result<QmxClientConfiguration> cfg = NewQmxClientConfiguration(
      {sim_->ak(), sim_->sk(), "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()), true});
  ASSERT_TRUE(cfg.ok());
  cfg->BackupEndpoint = sim_->endpoint();
  // The configuration is filled in by hand, backup and clock included, before the client is built
  // from it. With the fake clock, waits between attempts on the dead primary are recorded like
  // those of the fixture's client.
  cfg->Sleeper = &clock_;
  Client client(*cfg);
  ASSERT_TRUE(client.PutObjectFromString("b", "via-backup", "data", nullptr).ok());
  EXPECT_EQ(sim_->ObjectBody("b", "via-backup"), "data");
}

// Every operation on a bucket host leaves the bucket out of the path. The
// bucket host is reached through a loopback proxy that records the targets.
TEST(TavBucketHostTest, EveryOperationDropsTheBucketSegment) {
  http::InitClient(true);
  // One canned answer serves all the operations: uploads take the ETag header, while the calls
  // that decode JSON find their fields in the body.
  fl::testing::LoopbackServer proxy([](int, const fl::testing::RecordedRequest&) {
    return fl::testing::ScriptedReply{
        200, {{"Etag", "\"e\""}},
        R"({"bucket":"b","key":"k","uploadId":"u","accessControlList":[]})"};
  });
  Result<QmxClientConfiguration> cfg =
      NewQmxClientConfiguration({"ak", "sk", "http://b.cdn.tavcloud.com", true});
  ASSERT_TRUE(cfg.ok());
  // A plain HTTP request through a proxy names the full URL as its target, so host and path can be
  // checked in one string and the bucket host itself is never contacted.
  cfg->ProxyUrl = proxy.endpoint();
  Client client(*cfg);
  Result<Body> body = NewBodyFromString("x");
  ASSERT_TRUE(api::PutObject(client, "b", "dir/k", &*body, nullptr).ok());
  ASSERT_TRUE(api::GetObjectMeta(client, "b", "dir/k").ok());
  Result<api::GetObjectResult> got = api::GetObject(client, "b", "dir/k", nullptr, {});
  ASSERT_TRUE(got.ok());
  got->Body->Close();
  ASSERT_TRUE(api::GetObjectAcl(client, "b", "dir/k").ok());
  ASSERT_TRUE(api::InitiateMultipartUpload(client, "b", "dir/k", "", nullptr).ok());
  ASSERT_TRUE(api::UploadPart(client, "b", "dir/k", "u", 1, &*body, nullptr).ok());
  api::CompleteMultipartUploadArgs done;
  done.Parts = {{1, "e"}};
  ASSERT_TRUE(client.CompleteMultipartUploadFromStruct("b", "dir/k", "u", done).ok());
  ASSERT_TRUE(api::AbortMultipartUpload(client, "b", "dir/k", "u").ok());
  std::vector<fl::testing::RecordedRequest> seen = proxy.requests();
  // Eight operations with one request each; a retry would raise the count.
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& r : seen) {
    // rfind from position 0 is a prefix test, so query parameters may follow the key. A path that
    // kept the bucket, /b/dir/k, would not match.
    EXPECT_EQ(r.target.rfind("http://b.cdn.tavcloud.com/dir/k", 0), 0u) << r.target;
  }
}

// Two metadata entries of 20000 bytes each are within the per-entry limit.
TEST(TavUserMetaTest, LargeEntriesWithinTheLimitAreSent) {
  http::InitClient(true);
  fl::testing::LoopbackServer server([](int, const fl::testing::RecordedRequest&) {
    return fl::testing::ScriptedReply{200, {{"Etag", "\"e\""}}, ""};
  });
  Result<std::shared_ptr<Client>> client = NewClientWithConfig({"ak", "sk", server.host(), true});
  ASSERT_TRUE(client.ok());
  api::PutObjectArgs args;
  // Name and value make 20000 bytes per entry. The sum of 40000 is more than the 32769 bytes
  // refused in ArgumentErrorsSendNothing, so the limit applies to an entry and not to the total.
  // The entry with an empty name is left out without an error.
  args.UserMeta = {{"a", std::string(19999, 'x')}, {"b", std::string(19999, 'y')}, {"", "skip"}};
  ASSERT_TRUE((*client)->PutObjectFromString("b", "k", "x", &args).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  fl::testing::RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.Header("x-qmx-meta-a").size(), 19999u);
  EXPECT_EQ(r.Header("x-qmx-meta-b").size(), 19999u);
  EXPECT_EQ(r.Header("x-qmx-meta-"), "");
}

}  // namespace
}  // namespace fl::qmx::tav
