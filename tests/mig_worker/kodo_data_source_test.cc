// The Kodo source: the signer against the official SDK's vectors (and the
// Kodo documentation's example), key escaping, and the adapter against the
// Kodo fake on loopback (download domain and management host in one, both
// signatures checked): the type table, probe headers, errors, a fresh URL
// for every read, and no signed query in any log line or error text.
#include "mig_worker/kodo_data_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "mig_worker/fakes/kodo_fake.h"
#include "mig_worker/kodo_signer.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/source_servers_testutil.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeFault;
using fl::testing::FakeObject;
using fl::testing::KodoFake;
using fl::testing::KodoFakeServer;
using fl::testing::Object;

constexpr char kAk[] = "EXAMPLEAK0123456789";
constexpr char kSk[] = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";

const nlohmann::json& Vector(const std::string& name) {
  static const nlohmann::json doc = [] {
    std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/kodo.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  for (const nlohmann::json& v : doc["vectors"]) {
    if (v["name"] == name) return v;
  }
  static const nlohmann::json kNone;
  ADD_FAILURE() << "no vector " << name;
  return kNone;
}

TEST(KodoSignerTest, DownloadUrlsReproduceTheDocsAndTheSdk) {
  Result<std::string> doc =
      KodoMakePublicURL("http://78re52.com1.z0.glb.clouddn.com/", "resource/flower.jpg");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(KodoSignDownloadURL(*doc, 1451491200, "MY_ACCESS_KEY", "MY_SECRET_KEY"),
            Vector("kodo-doc-example-download-token")["expectedFromKodoDocs"].get<std::string>());
  for (const char* name : {"private-download-url", "private-download-url-tricky-key"}) {
    SCOPED_TRACE(name);
    const nlohmann::json& v = Vector(name);
    Result<std::string> url =
        KodoMakePublicURL(v["domain"].get<std::string>(), v["key"].get<std::string>());
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url + "?e=" + std::to_string(v["deadline"].get<int64_t>()),
              v["signedString"].get<std::string>());
    EXPECT_EQ(KodoSignDownloadURL(*url, v["deadline"], kAk, kSk), v["url"].get<std::string>());
  }
}

TEST(KodoSignerTest, ManagementTokensReproduceTheSdk) {
  const nlohmann::json& v2 = Vector("stat-qiniu-token-v2");
  EXPECT_EQ(KodoEncodedEntryURI("example-bucket", "photos/2024/cat.jpg"),
            v2["encodedEntryURI"].get<std::string>());
  KodoManagementRequest req;
  req.method = "GET";
  req.host = "rs.qiniuapi.com";
  req.pathQuery = "/stat/" + v2["encodedEntryURI"].get<std::string>();
  req.contentType = "application/x-www-form-urlencoded";
  req.headers["x-qiniu-date"] = KodoQiniuDate(1710490150);  // any case: canonicalised
  req.headers["Accept"] = "ignored";
  EXPECT_EQ(KodoStringToSignV2(req), v2["stringToSign"].get<std::string>());
  EXPECT_EQ(KodoAuthorizationV2(req, kAk, kSk),
            v2["sentHeaders"]["Authorization"].get<std::string>());

  req.headers.clear();
  const nlohmann::json& nodate = Vector("stat-qiniu-token-v2-without-date");
  EXPECT_EQ(KodoStringToSignV2(req), nodate["stringToSign"].get<std::string>());
  EXPECT_EQ(KodoAuthorizationV2(req, kAk, kSk),
            nodate["sentHeaders"]["Authorization"].get<std::string>());

  EXPECT_EQ(KodoAuthorizationV1(req.pathQuery, "", kAk, kSk),
            Vector("stat-qbox-token-v1")["authorization"].get<std::string>());
  const nlohmann::json& tricky = Vector("encoded-entry-uri-tricky-key");
  EXPECT_EQ(
      KodoEncodedEntryURI(tricky["bucket"].get<std::string>(), tricky["key"].get<std::string>()),
      tricky["encodedEntryURI"].get<std::string>());
}

TEST(KodoSignerTest, KeysAndDomainsMakeExactUrls) {
  struct Case {
    const char* domain;
    const char* key;
    const char* want;  // "" = refused
  } cases[] = {
      // "%" is always escaped: "%41" must not turn into "A" on the server.
      {"http://d.com", "a%41b", "http://d.com/a%2541b"},
      {"http://d.com", "q?x=1#f", "http://d.com/q%3Fx=1%23f"},
      {"https://d.com//", "/lead", "https://d.com//lead"},
      {"http://d.com/prefix/", "k", "http://d.com/prefix/k"},
      {"HTTP://d.com:8080", "a b", "http://d.com:8080/a%20b"},
      {"d.com", "k", ""},
      {"ftp://d.com", "k", ""},
      {"http://", "k", ""},
      {"http://d.com?x=1", "k", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.key);
    Result<std::string> url = KodoMakePublicURL(c.domain, c.key);
    if (*c.want == '\0') {
      EXPECT_TRUE(url.status().IsCode(ErrorCode::kInvalidArgument));
    } else {
      ASSERT_TRUE(url.ok()) << url.status().ToString();
      EXPECT_EQ(*url, c.want);
    }
  }
  // A domain URL that already has a query gets "&e=".
  EXPECT_EQ(KodoSignDownloadURL("http://d.com/k?v=1", 5, "a", "s").substr(0, 22),
            "http://d.com/k?v=1&e=5");
}

// Collects the worker log's messages.
class Lines : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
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

std::string BodyBytes(const qmx::Body& body) {
  body.Stream()->Rewind();
  Result<std::string> all = qmx::http::ReadAll(*body.Stream());
  return all.ok() ? *all : "<read failed>";
}

// No signed query ("?e=", "token=") in a text.
void ExpectNoQuery(const std::string& text) {
  EXPECT_EQ(text.find("token="), std::string::npos) << text;
  EXPECT_EQ(text.find("?e="), std::string::npos) << text;
}

class KodoDataSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HttpClient() != nullptr) return;
    Configure cfg;
    cfg.Worker.MaxConcurrency = 2;
    cfg.Migration.MultiMaxConcurrency = 2;
    cfg.Migration.BlockSize = 1 << 20;
    cfg.Http.ConnectTimeout = 2000;
    StaticVarInit(cfg);
  }
  void SetUp() override {
    ASSERT_EQ(fake_.Start(), "");
    log_ = std::make_shared<Lines>();
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
  }
  void TearDown() override {
    log::WorkerLogger().ClearFilters();
    // Nothing the adapter logged may carry the signed query.
    EXPECT_FALSE(log_->Has("token=")) << "a log line carries the download token";
    EXPECT_FALSE(log_->Has("?e="));
  }

  KodoFake fake_;
  std::shared_ptr<Lines> log_;
};

TEST_F(KodoDataSourceTest, FileTypeTable) {
  struct Case {
    std::string type;  // "" = stat omits the field (type 0)
    std::string want;  // destination class, or the error text
    bool ok;
  } cases[] = {
      {"", "STANDARD", true},
      {"0", "STANDARD", true},
      {"1", "STANDARD_IA", true},
      {"2", "COLD", true},
      {"3", "source storage class: 3 not support", false},
      {"4", "source storage class: 4 not support", false},
      {"5", "source storage class: 5 not support", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    FakeObject o = Object("0123456789", /*public_read=*/true);
    o.storage_class = c.type;
    fake_.Put("obj", o);
    common::TaskInfo task = fake_.Task("obj", 10);
    task.DstAcl = "SAME_AS_SOURCE";  // Kodo has no ACL step
    auto ds = NewKodoDataSource(task, 5);
    ASSERT_EQ(ds.ok(), c.ok) << ds.status().ToString();
    if (!c.ok) {
      EXPECT_EQ(ds.status().ToString(), c.want);
      continue;
    }
    SourceMeta meta = (*ds)->getMeta();
    EXPECT_EQ(meta.args.StorageClass, c.want);
    EXPECT_EQ(meta.storageClass, c.type.empty() ? "0" : c.type);
    EXPECT_EQ(meta.args.CannedAcl, "");
  }
}

TEST_F(KodoDataSourceTest, ProbeAndStatFillTheArguments) {
  const std::string key = "docs/a b+c%d~\xc3\xbc.txt";
  FakeObject o = Object("kodo object bytes");
  o.user_meta = {{"Color", "blue"}};
  o.last_modified = 1710489600;
  fake_.Put(key, o);
  common::TaskInfo task = fake_.Task(key, 17);
  auto ds = NewKodoDataSource(task, 8);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.args.ContentLength, 17);
  EXPECT_EQ(meta.args.ContentMD5, qmx::util::ContentMD5OfBytes("kodo object bytes"));
  EXPECT_EQ(meta.args.ContentType, "");
  EXPECT_EQ(meta.args.CacheControl, "");
  EXPECT_TRUE(meta.args.UserMeta.empty());
  EXPECT_EQ((*ds)->getLastModified(), "Fri, 15 Mar 2024 08:00:00 GMT");
  EXPECT_TRUE(log_->Has("[logid:8] head object success"));
  EXPECT_TRUE(log_->Has("[logid:8] resource user meta X-Qn-Meta-Color: X-Qn-Meta-blue"));

  // Construction: the one-byte probe and the stat, nothing else.
  auto reqs = fake_.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/" + key);
  EXPECT_EQ(reqs[0].headers.find("Range")->second, "bytes=0-0");
  EXPECT_TRUE(reqs[1].path.starts_with("/stat/"));

  Result<qmx::Body> part = (*ds)->getBodyStream({"u", 1, 5, 10, 6});
  ASSERT_TRUE(part.ok()) << part.status().ToString();
  EXPECT_EQ(BodyBytes(*part), "object");

  // A part answered with other bytes of the same length is refused.
  fake_.server().WrongContentRange(true);
  Result<qmx::Body> wrong = (*ds)->getBodyStream({"u", 2, 4, 9, 6});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().ToString(), "source object: " + key +
                                           " answered Range bytes=4-9 with http status 206, "
                                           "Content-Range bytes 0-5/17");
}

TEST_F(KodoDataSourceTest, ErrorsNameTheObjectButNeverTheSignedQuery) {
  // Probe 404.
  common::TaskInfo task = fake_.Task("missing", 1);
  auto missing = NewKodoDataSource(task, 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().ToString(), "source object: missing not exits");
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
  EXPECT_TRUE(log_->Has("[logid:3] source object: missing not exits"));

  // Stat refusals come back unchanged, with Kodo's code, message and id.
  fake_.Put("obj", Object("0123456789"));
  task = fake_.Task("obj", 10);
  fake_.server().FailStat(612);
  auto stat = NewKodoDataSource(task, 4);
  ASSERT_FALSE(stat.ok());
  EXPECT_EQ(stat.status().ToString(),
            "[Code: 612; Message: stat refused by the fake; RequestId: kodo-fake-reqid]");
  EXPECT_TRUE(stat.status().IsCode(ErrorCode::kNotFound));
  EXPECT_TRUE(log_->Has("[logid:4] kodo get file info error: [Code: 612;"));
  fake_.server().FailStat(0);

  // A wrongly signed URL: refused (403 by the fake), never copied as content.
  task.SrcSk = "wrong-secret";
  task.SrcAk += "-other";  // credentials are cached per key pair
  auto refused = NewKodoDataSource(task, 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_EQ(refused.status().ToString(),
            "[Code: 403; Message: SignatureDoesNotMatch; RequestId: kodo-fake-reqid]");

  // A domain that is not a URL.
  task = fake_.Task("obj", 10);
  task.SrcEndpoint = "dl.example.com";
  auto domain = NewKodoDataSource(task, 6);
  ASSERT_FALSE(domain.ok());
  EXPECT_TRUE(log_->Has("[logid:6] get privateAccessURL error: parse \"dl.example.com\""));

  // Read failures: a refusal, then no server at all.
  task = fake_.Task("obj", 10);
  auto ds = NewKodoDataSource(task, 7);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  fake_.SetFault(FakeFault::kForbidden);
  Result<qmx::Body> denied = (*ds)->getBodyStream({"", 0, 0, 0, 10});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.status().ToString(),
            "[Code: 403; Message: AccessDenied; RequestId: kodo-fake-reqid]");
  fake_.server().Stop();
  Result<qmx::Body> gone = (*ds)->getBodyStream({"", 0, 0, 0, 10});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.status().ToString().starts_with(
      "http GET privateAccessURL: " + fake_.server().endpoint() + "/obj error: "))
      << gone.status().ToString();
  for (const Status& st : {missing.status(), stat.status(), refused.status(), domain.status(),
                           denied.status(), gone.status()}) {
    ExpectNoQuery(st.ToString());
  }
}

TEST_F(KodoDataSourceTest, ABadManagementHostSettingFailsTheBucketManager) {
  common::TaskInfo task = fake_.Task("obj", 1);
  task.SrcAk += "-badhost";  // a bucket manager not cached yet
  setenv(kKodoManagementHostEnv, "ftp://rs.example", 1);
  auto ds = NewKodoDataSource(task, 2);
  unsetenv(kKodoManagementHostEnv);
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.status().ToString(),
            "wrong source information, init error: invalid kodo management host "
            "\"ftp://rs.example\" (FL_KODO_RS_HOST)");
  EXPECT_TRUE(log_->Has("[logid:2] get kod693oBucketManager error: wrong source information"));
  EXPECT_TRUE(fake_.server().Requests().empty());
  Result<std::string> host = KodoManagementHost();
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, kKodoDefaultManagementHost);
}

TEST_F(KodoDataSourceTest, AnEmptyObjectIsCopiedWhenTheProbeIsAnswered416) {
  // The fake answers the probe's "bytes=0-0" of a 0-byte object as nginx
  // answers an unsatisfiable range: 416, "Content-Range: bytes */0", an HTML
  // page and no Last-Modified.
  FakeObject o = Object("");
  o.last_modified = 1710489600;
  fake_.Put("empty", o);
  common::TaskInfo task = fake_.Task("empty", 0);
  auto ds = NewKodoDataSource(task, 9);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  EXPECT_EQ((*ds)->getMeta().args.ContentLength, 0);
  EXPECT_EQ((*ds)->getMeta().args.StorageClass, "STANDARD");
  EXPECT_EQ((*ds)->getLastModified(), "Fri, 15 Mar 2024 08:00:00 GMT");  // the stat's putTime
  Result<qmx::Body> body = (*ds)->getBodyStream({"", 0, 0, 0, 0});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(body->Size(), 0);
  EXPECT_EQ(BodyBytes(*body), "");
}

TEST_F(KodoDataSourceTest, AnEmptyObjectServedByNginxIsCopied) {
  // A real nginx as the download domain (it ignores the signed query); the
  // fake answers the stat.
  // A directory nginx's workers may read (mkdtemp's 0700 would not do).
  const std::string root = ::testing::TempDir() + "/fl-kodo-nginx-root";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/empty.bin").close();
  std::ofstream(root + "/ten.bin") << "0123456789";
  {
    fl::testing::Nginx nginx(root);
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    fake_.Put("empty.bin", Object(""));
    fake_.Put("ten.bin", Object("0123456789"));
    for (auto [key, want] : {std::pair<std::string, std::string>{"empty.bin", ""},
                             std::pair<std::string, std::string>{"ten.bin", "0123456789"}}) {
      SCOPED_TRACE(key);
      common::TaskInfo task = fake_.Task(key, static_cast<int64_t>(want.size()));
      task.SrcEndpoint = nginx.Url("");
      auto ds = NewKodoDataSource(task, 11);
      ASSERT_TRUE(ds.ok()) << ds.status().ToString();
      EXPECT_EQ((*ds)->getMeta().args.ContentLength, static_cast<int64_t>(want.size()));
      EXPECT_FALSE((*ds)->getLastModified().empty());
      Result<qmx::Body> body =
          (*ds)->getBodyStream({"", 0, 0, 0, static_cast<int64_t>(want.size())});
      ASSERT_TRUE(body.ok()) << body.status().ToString();
      EXPECT_EQ(BodyBytes(*body), want);
    }
  }
  std::filesystem::remove_all(root);
}

TEST_F(KodoDataSourceTest, EveryReadSignsAFreshUrl) {
  // Once the source is built, the fake refuses URLs signed more than two
  // seconds ago (in whole seconds): a read made over three seconds after
  // construction passes only with a URL signed for it, and a busy machine
  // still has a second's slack between signing and sending.
  fake_.Put("obj", Object("0123456789"));
  common::TaskInfo task = fake_.Task("obj", 10);
  auto ds = NewKodoDataSource(task, 1);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  fake_.server().SetMaxUrlAge(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  Result<qmx::Body> body = (*ds)->getBodyStream({"u", 1, 0, 9, 10});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(BodyBytes(*body), "0123456789");
}

}  // namespace
}  // namespace fl::mig_worker
