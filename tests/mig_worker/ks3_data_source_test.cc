// The KS3 source: the "KSS" signature against the known answers of
// tests/mig_worker/vectors/ks3.json (the two published in the official KS3
// Node.js SDK's tests, and project vectors from the documented algorithm
// that the SDK's signer agreed with), the region table, the client cache,
// and the adapter against the KS3 fake (tests/mig_worker/fakes/ks3_fake.h),
// which checks every request's signature as received.
#include "mig_worker/ks3_data_source.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/fakes/ks3_fake.h"
#include "mig_worker/process_globals.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeObject;
using fl::testing::Ks3Fake;
using fl::testing::Object;

// The file is read whole before it is parsed. If it cannot be opened, the string stays empty and
// the parser throws, so a missing vector file fails the test instead of yielding no cases.
nlohmann::json Vectors() {
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/ks3.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST(Ks3SignerTest, ReproducesEveryVector) {
  int checked = 0;
  const nlohmann::json all = Vectors();
  for (const auto& v : all["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto& in = v["input"];
    const std::string sts =
        Ks3StringToSign(in["method"].get<std::string>(), "", "", in["date"].get<std::string>(), "",
                        in["resource"].get<std::string>());
    EXPECT_EQ(sts, v["stringToSign"]);
    // Signs the string built above, not the vector's own copy, so a wrong string to sign shows up
    // in both checks and a wrong digest only in this one.
    const std::string sig = Ks3Signature(in["sk"].get<std::string>(), sts);
    EXPECT_EQ(sig, v["signature"]);
    // The header value is put together here from the key id and the computed signature, so this
    // compares the layout "KSS ak:signature" with the vector.
    EXPECT_EQ("KSS " + in["ak"].get<std::string>() + ":" + sig, v["authorization"]);
    ++checked;
  }
  // Guards against a loop that checks nothing: with an empty array every expectation above would
  // be skipped. The number has to change whenever a vector is added or removed.
  EXPECT_EQ(checked, 9);
}

// The object-ACL signature signs the key escaped as a path, as the request
// sends it (the SDKs' form), not the query-component form.
TEST(Ks3SignerTest, AclSignatureSignsThePathAsSent) {
  const std::string sk = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";
  auto sdk = ks3SignForGetAcl(sk, "example-bucket", "photos/2024/cat.jpg",
                              "Fri, 15 Mar 2024 08:09:10 GMT");
  ASSERT_TRUE(sdk.ok());
  EXPECT_EQ(*sdk, "WvYFWJqMVZBrFLVT12qO1Hl2Jyk=");  // vector get-object-acl-sdk-escaping

  // The expected value hashes a string written out by hand, so this case tests how the path and
  // date are composed, not the digest. The slash inside the key stays, the space becomes %20, and
  // the date is signed exactly as passed in.
  auto spaced = ks3SignForGetAcl(sk, "example-bucket", "a/b c", "15 Mar 2024 08:09:10 GMT");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, Ks3Signature(sk, "GET\n\n\n15 Mar 2024 08:09:10 GMT\n"
                                      "/example-bucket/a/b%20c?acl"));

  // The path is "/" plus the key, and in each pair of adjacent slashes the second becomes %2F.
  // "/lead" gives "//lead" and so "/%2Flead"; "x///y" gives "/x///y", where one pair is replaced
  // and the third slash stays, so "/x/%2F/y". Bytes outside ASCII are escaped one by one in
  // upper-case hex, while "~" stays.
  struct Case {
    std::string key, path;
  } paths[] = {
      {"a/b c", "/a/b%20c"},       {"photos/2024/cat.jpg", "/photos/2024/cat.jpg"},
      {"/lead", "/%2Flead"},       {"x//y", "/x/%2Fy"},
      {"x///y", "/x/%2F/y"},       {"p+q%r~\xC3\xBC", "/p%2Bq%25r~%C3%BC"},
  };
  for (const Case& c : paths) EXPECT_EQ(Ks3ObjectPath(c.key), c.path) << c.key;
  EXPECT_EQ(Ks3AclDate(1710490150), "15 Mar 2024 08:09:10 GMT");
  // A one-digit day and hour are padded with zeros, which keeps the date at a fixed width.
  EXPECT_EQ(Ks3AclDate(1709600523), "05 Mar 2024 01:02:03 GMT");
}

TEST(Ks3RegionTest, EndpointLabelTable) {
  // An endpoint that matches no row of the table gives an empty region, not an error. The match is
  // exact: an "-internal" suffix or upper-case letters are enough to miss.
  struct Case {
    std::string endpoint, region;
  } cases[] = {
      {"ks3-cn-beijing.ksyuncs.com", "BEIJING"},
      {"https://ks3-cn-shanghai.ksyuncs.com", "SHANGHAI"},
      {"http://ks3-cn-guangzhou.ksyuncs.com", "GUANGZHOU"},
      {"ks3-cn-qingdao.ksyuncs.com", "QINGDAO"},
      {"https://ks3-cn-hk-1.ksyuncs.com", "HONGKONG"},
      {"ks3-rus.ksyuncs.com", "RUSSIA"},
      {"ks3-sgp.ksyuncs.com", "SINGAPORE"},
      {"ks3-jr-beijing.ksyuncs.com", "JR_BEIJING"},
      {"ks3-jr-shanghai.ksyuncs.com", "JR_SHANGHAI"},
      {"ks3-gov-beijing.ksyuncs.com", "GOV_BEIJING"},
      {"ks3-cn-beijing-internal.ksyuncs.com", ""},
      {"KS3-CN-BEIJING.ksyuncs.com", ""},
      {"https://a//ks3-cn-beijing.ksyuncs.com", ""},  // three pieces: not stripped
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Ks3RegionOfEndpoint(c.endpoint), c.region) << c.endpoint;
}

TEST(Ks3ClientCacheTest, KeyedByKeysRegionAndWholeEndpoint) {
  // The cache is shared by the whole process, so the test measures growth from here and not an
  // absolute size.
  const size_t before = ClientMaps::Global().size();
  auto a = getKs3Client("ak", "sk", "https://ks3-cn-hk-1.ksyuncs.com");
  auto b = getKs3Client("ak", "sk", "https://ks3-cn-hk-1.ksyuncs.com");
  auto c = getKs3Client("ak", "sk", "http://ks3-cn-hk-1.ksyuncs.com");
  auto unknown = getKs3Client("ak", "sk", "http://ks3.example.internal");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && unknown.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());  // the endpoints differ only in scheme
  EXPECT_EQ((*a)->config().region, "HONGKONG");
  // An endpoint outside the region table still gets a working client object, just with no region
  // set.
  EXPECT_EQ((*unknown)->config().region, "");
  // Four lookups add three entries, since a and b share one. This holds only while none of the
  // three is cached beforehand, so other tests should not use these keys with these endpoints.
  EXPECT_EQ(ClientMaps::Global().size(), before + 3);

  auto bad = getKs3Client("ak", "sk", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().ToString(), "wrong source information");
}

// Stores each log record as its level code, a space and the message, so one search can check both,
// as in "WARN [logid:33] head object error".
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

class Ks3DataSourceTest : public ::testing::Test {
 protected:
  // Runs once for the suite and sets up process-wide state that stays in place afterwards. A
  // client that already exists means the set-up has been done, so it is not repeated.
  static void SetUpTestSuite() {
    // The ACL request goes through the worker's plain client.
    if (HttpClient() != nullptr) return;
    Configure cfg;
    cfg.Worker.MaxConcurrency = 2;
    cfg.Migration.MultiMaxConcurrency = 2;
    cfg.Migration.BlockSize = 1 << 20;
    cfg.Http.ConnectTimeout = 2000;
    StaticVarInit(cfg);
  }
  // Start() returns an error text that is empty on success. A failure here is fatal, so the test
  // body does not run without a fake to talk to.
  void SetUp() override {
    ASSERT_EQ(fake_.Start(), "");
    log_ = std::make_shared<Lines>();
    // Records at TRAC level pass a filter set to DEBUG; the storage class test depends on that
    // when it looks for its "TRAC" line.
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
  }
  // The logger outlives the fixture. Without this, the writer of a finished test would stay
  // attached while the next one runs.
  void TearDown() override { log::WorkerLogger().ClearFilters(); }

  // The default destination ACL leads to no ACL request; a test that wants one has to pass
  // "SAME_AS_SOURCE".
  common::TaskInfo Task(const std::string& key, const std::string& cls,
                        const std::string& dst_acl = "private") {
    common::TaskInfo t = fake_.Task(key, 0);
    t.SrcStorageClass = cls;
    t.DstAcl = dst_acl;
    return t;
  }

  Ks3Fake fake_;
  std::shared_ptr<Lines> log_;
};

// Builds the restore value of a finished thaw that expires the given number of seconds from now.
// Restored(3600) is good for an hour, while Restored(0) expires at the current second and already
// counts as expired, so the expiry must lie strictly in the future.
std::string Restored(int64_t seconds_ahead) {
  return "ongoing-request=\"false\", expiry-date=\"" +
         FormatRfc1123Gmt(std::time(nullptr) + seconds_ahead) + "\"";
}

TEST_F(Ks3DataSourceTest, StorageClassComesFromTheTask) {
  struct Case {
    std::string task_class, head_class, restore, want_class, want_error;
  } cases[] = {
      // The HEAD's class is not read.
      {"STANDARD", "ARCHIVE", "", "STANDARD", ""},
      {"STANDARD_IA", "", "", "STANDARD_IA", ""},
      {"ARCHIVE", "ARCHIVE", Restored(3600), "COLD", ""},
      {"ARCHIVE", "STANDARD", "", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"ARCHIVE", "ARCHIVE", "ongoing-request=\"true\"", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"ARCHIVE", "ARCHIVE", Restored(0), "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"archive", "", "", "", "source storage class: archive not support"},
      {"COLD", "", "", "", "source storage class: COLD not support"},
      {"", "", "", "", "source storage class:  not support"},
  };
  // Each case gets its own key (k0, k1, ...), so no case can read the object of an earlier one.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task_class + " / " + c.restore);
    const std::string key = "k" + std::to_string(i++);
    FakeObject o = Object("abcdef");
    o.storage_class = c.head_class;
    o.restore = c.restore;
    fake_.server().Put("src-bucket", key, o);
    common::TaskInfo task = Task(key, c.task_class);
    auto ds = newDataSource(task, 21);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(ds.ok());
      EXPECT_EQ(ds.status().ToString(), c.want_error);
      continue;
    }
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    // Two fields hold the class: args.StorageClass has the converted one, meta.storageClass keeps
    // the task's. For the thawed archive object they are "COLD" and "ARCHIVE".
    EXPECT_EQ((*ds)->getMeta().args.StorageClass, c.want_class);
    EXPECT_EQ((*ds)->getMeta().storageClass, c.task_class);
  }
  EXPECT_TRUE(log_->Has("TRAC [logid:21] ks3 change archive file to cold file"));
}

TEST_F(Ks3DataSourceTest, ReadsEitherHeaderDialect) {
  for (bool amz : {false, true}) {
    SCOPED_TRACE(amz);
    fake_.server().SetAmzDialect(amz);
    FakeObject o = Object("0123456789");
    // Makes the restore value matter in both dialects: an ARCHIVE task is refused without it, so
    // creating the source fails if the header is not recognised.
    o.restore = Restored(3600);
    // The value differs per round because log_ keeps the lines of both; with one shared value the
    // first round's line would satisfy the second round's check.
    o.user_meta = {{"owner", amz ? "amz" : "kss"}};
    o.last_modified = 1710490150;
    fake_.server().Put("src-bucket", "d", o);
    common::TaskInfo task = Task("d", "ARCHIVE");
    auto ds = newDataSource(task, 4);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.ContentLength, 10);
    EXPECT_EQ((*ds)->getMeta().args.ContentType, "application/octet-stream");
    EXPECT_EQ((*ds)->getLastModified(), "Fri, 15 Mar 2024 08:09:10 GMT");
    EXPECT_TRUE(log_->Has(std::string("DEBG [logid:4] resource user meta Owner: ") +
                          (amz ? "amz" : "kss")));
    // The range is inclusive at both ends: offsets 3 to 6 are 6 - 3 + 1 = 4 bytes, the length
    // passed last and the size expected below.
    auto part = (*ds)->getBodyStream({"up", 2, 3, 6, 4});
    ASSERT_TRUE(part.ok()) << part.status().ToString();
    EXPECT_EQ(part->Size(), 4);
  }
}

TEST_F(Ks3DataSourceTest, AclRule) {
  FakeObject pub = Object("p", true);
  fake_.Put("a/b c", pub);
  // Of these permissions only READ makes the copy public; even FULL_CONTROL maps to private. A
  // failed ACL request also falls back to private and does not fail the source.
  struct Case {
    std::string permission;
    int error_status;
    std::string want;
  } cases[] = {
      {"READ", 0, "public-read"},
      {"FULL_CONTROL", 0, "private"},
      {"WRITE", 0, "private"},
      // An error answer's document has no grants.
      {"READ", 403, "private"},
      {"READ", 500, "private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission + " " + std::to_string(c.error_status));
    // Both settings stay on the fake, so each round sets both; an error status of 0 restores the
    // normal answer.
    fake_.server().SetPublicPermission(c.permission);
    fake_.server().SetAclError(c.error_status);
    common::TaskInfo task = Task("a/b c", "STANDARD", "SAME_AS_SOURCE");
    auto ds = newDataSource(task, 31);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.CannedAcl, c.want);
    // Log lines pile up over the rounds, so from the third case on this line can already be there.
    // CannedAcl above is what tells the cases apart.
    EXPECT_TRUE(log_->Has("INFO [logid:31] object a/b c acl: " + c.want));
  }
  // The request: the key escaped as a path, the weekday-less date, and (the
  // fake checked it) a signature over exactly that path.
  auto [date, target] = fake_.server().LastAclRequest();
  EXPECT_EQ(target, "/a/b%20c?acl");
  // "15 Mar 2024 08:09:10 GMT" has 24 characters; a leading weekday such as "Fri, " would add
  // five.
  EXPECT_EQ(date.size(), 24u) << date;
  EXPECT_EQ(date.find(','), std::string::npos) << date;
  EXPECT_TRUE(log_->Has(
      "DEBG [logid:31] object a/b c information,ID:owner-id,name:owner,permission:FULL_CONTROL"));

  // Any other DstAcl: no ACL request, CannedAcl empty.
  fake_.server().ClearRequests();
  common::TaskInfo task = Task("a/b c", "STANDARD", "private");
  auto ds = newDataSource(task, 32);
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ((*ds)->getMeta().args.CannedAcl, "");
  for (const auto& r : fake_.server().Requests()) EXPECT_EQ(r.params.count("acl"), 0u);

  // A wrong secret: HEAD is refused with the store's error, unchanged.
  task = Task("a/b c", "STANDARD", "SAME_AS_SOURCE");
  task.SrcSk = "wrong";
  // In contrast to a failed ACL request, a refused HEAD ends the creation of the source, so no
  // private fallback applies.
  auto refused = newDataSource(task, 33);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_TRUE(log_->Has("WARN [logid:33] head object error: [Code: Forbidden;"));
}

TEST_F(Ks3DataSourceTest, ClientErrorIsWrongSourceInformation) {
  common::TaskInfo task = Task("x", "STANDARD");
  // The unsupported scheme is refused when the client is made, before any request for the object,
  // and the caller gets the client's error text unchanged.
  task.SrcEndpoint = "ftp://nowhere";
  auto ds = newDataSource(task, 41);
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.status().ToString(), "wrong source information");
  EXPECT_TRUE(log_->Has("WARN [logid:41] get ks3 client error: wrong source information"));
}

}  // namespace
}  // namespace fl::mig_worker
