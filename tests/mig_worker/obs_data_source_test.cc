// The OBS source: its signer against the published layout and the official
// SDK's vectors, and the adapter against the OBS fake on loopback (which
// checks every signature): storage classes and restore windows, carried
// headers, user-metadata logging, errors, concurrent part reads, and a
// multipart copy through the migration task into the store simulator.
#include "mig_worker/obs_data_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "mig_worker/fakes/obs_fake.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/process_globals.h"
#include "qmx/tav_sim_testutil.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeObject;
using fl::testing::Object;
using fl::testing::ObsFake;

// The expected signatures in obs.json are checked with this pair, so the keys and the file have to
// change together.
constexpr char kVectorAk[] = "EXAMPLEAK0123456789";
constexpr char kVectorSk[] = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";

// Parsing without exceptions turns a missing or broken file into a discarded value, since an
// unreadable file leaves the text empty. The caller must test is_discarded() before using the
// result.
nlohmann::json LoadVectors() {
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/obs.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

TEST(ObsSigner, ReproducesTheSdkVectors) {
  nlohmann::json doc = LoadVectors();
  ASSERT_FALSE(doc.is_discarded());
  int checked = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // An entry without a "client" part holds just a string to sign and a signature, so there is no
    // request to compare and the loop moves on.
    if (!v.contains("client")) {
      // The documentation's example: bucket "bucket", key "object.txt".
      std::string sts = ObsStringToSign("GET", {{"Date", "Sat, 12 Oct 2015 08:12:38 GMT"}},
                                        ObsCanonicalResource("bucket", "object.txt"));
      EXPECT_EQ(sts, v["expectedStringToSignFromObsDocs"].get<std::string>());
      EXPECT_EQ(ObsAuthorization(kVectorAk, kVectorSk, sts),
                std::string("OBS ") + kVectorAk + ":" +
                    v["signatureWithProjectSecret"].get<std::string>());
      ++checked;
      continue;
    }
    const auto& c = v["client"];
    const std::string path = c["path"];
    // An entry leaves out "key" when it can be read from the path by dropping the leading slash.
    // The next check confirms that escaping the key gives the path back.
    const std::string key = v.contains("key") ? v["key"].get<std::string>() : path.substr(1);
    EXPECT_EQ("/" + ObsEscapeKey(key), path);
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : c["headers"].items()) headers[name] = value;
    // The first half checks the signing functions on the recorded headers. The second half lets
    // the client build the same request itself and compares what would be sent.
    std::string sts = ObsStringToSign(c["method"].get<std::string>(), headers,
                                      ObsCanonicalResource("example-bucket", key));
    EXPECT_EQ(sts, v["stringToSign"].get<std::string>());
    EXPECT_EQ(ObsAuthorization(kVectorAk, kVectorSk, sts), headers["Authorization"]);
    // The client's own request: virtual-hosted on the named endpoint.
    auto client = ObsClient::Make(kVectorAk, kVectorSk, "obs.cn-north-4.myhuaweicloud.com");
    ASSERT_TRUE(client.ok());
    // The time is passed in rather than read from a clock, so the Date header, and the signature
    // that depends on it, can be compared with recorded values.
    qmx::http::Request req =
        (*client)->NewRequest(c["method"].get<std::string>(), "example-bucket", key, 1710490150);
    EXPECT_EQ(req.Protocol(), "https");
    EXPECT_EQ(req.Host(), c["host"].get<std::string>());
    EXPECT_EQ(req.Port(), c["port"].get<int>());
    EXPECT_EQ(req.RawTarget(), path);
    EXPECT_EQ(req.Header("Date"), headers["Date"]);
    EXPECT_EQ(req.Header("Authorization"), headers["Authorization"]);
    ++checked;
  }
  // Guards against a shortened vector file: with an empty list the loop would check nothing and
  // the test would still pass.
  EXPECT_EQ(checked, 4);
}

TEST(ObsSigner, ObsHeadersAndSubResources) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> sub;
    std::string want;
  } cases[] = {
      // x-obs-date replaces Date; x-obs headers lower-cased, sorted, trimmed.
      {{{"Date", "D"}, {"X-OBS-Date", "XD"}, {"x-obs-acl", " private "}, {"Content-Type", "t/x"},
        {"Content-MD5", "m"}, {"X-Other", "no"}},
       {},
       "PUT\nm\nt/x\n\nx-obs-acl:private\nx-obs-date:XD\n/b/k%21%2A"},
      // Sub-resources sorted, a bare one without "=".
      {{{"Date", "D"}}, {{"versionId", "v1"}, {"acl", ""}}, "PUT\n\n\nD\n/b/k%21%2A?acl&versionId=v1"},
  };
  for (const Case& c : cases) {
    // In the first case the date line stays empty because x-obs-date is among the signed headers,
    // and X-Other is left out. In the second, the missing MD5 and content type leave two empty
    // lines before "D".
    EXPECT_EQ(ObsStringToSign("PUT", c.headers, ObsCanonicalResource("b", "k!*", c.sub)), c.want);
  }
  // Slash and tilde stay as they are, while the space, quote and brackets are escaped. The
  // accented letter becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(ObsEscapeKey("a/b c'(x)~é"), "a/b%20c%27%28x%29~%C3%A9");
}

// A bucket name can be put in front of a DNS name but not in front of an IP address, so loopback
// addresses and localhost take the bucket in the path. A single trailing slash is accepted,
// whereas a real path, a scheme other than http or https, and an empty endpoint are refused.
TEST(ObsClientTest, AddressingFollowsTheEndpointHost) {
  struct Case {
    std::string endpoint;
    bool ok;
    bool path_style;
  } cases[] = {
      {"obs.cn-north-4.myhuaweicloud.com", true, false},
      {"https://obs.cn-north-4.myhuaweicloud.com/", true, false},
      {"http://127.0.0.1:9000", true, true},
      {"localhost:9000", true, true},
      {"http://[::1]:9000", true, true},
      {"", false, false},
      {"ftp://obs.example.com", false, false},
      {"https://obs.example.com/path", false, false},
  };
  for (const Case& c : cases) {
    auto client = ObsClient::Make("ak", "sk", c.endpoint);
    ASSERT_EQ(client.ok(), c.ok) << c.endpoint;
    // A refused endpoint yields no client, so the result may be dereferenced only when it is ok.
    if (c.ok) {
      EXPECT_EQ((*client)->path_style(), c.path_style) << c.endpoint;
    }
  }
  // The endpoint is a good one here, so the empty access key alone causes the refusal.
  EXPECT_FALSE(ObsClient::Make("", "sk", "obs.example.com").ok());
}

// Collects the worker log's messages.
class CapturingWriter : public log::LogWriter {
 public:
  // Shares its mutex with Has, so a test can search while another thread is still logging.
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

class ObsDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error text, and an empty one means that the fake is listening.
    ASSERT_EQ(fake_.Start(), "");
    log_ = std::make_shared<CapturingWriter>();
    log::WorkerLogger().AddFilter("obs-test", log::Level::DEBUG, log_);
  }
  // The worker logger is shared by the whole process, so without this the next test would still
  // write to this test's writer.
  void TearDown() override { log::WorkerLogger().ClearFilters(); }

  // Refills task_ on each call, so a test that needs changed task fields sets them itself and
  // calls NewObsDataSource directly. The 42 is the log id behind the "[logid:42]" prefix in the
  // log checks.
  Result<std::unique_ptr<DataSource>> Open(const std::string& key, int64_t size = 0) {
    task_ = fake_.Task(key, size);
    return NewObsDataSource(task_, 42);
  }

  // An expiry `days_ahead` or later whose day of month has one digit.
  static int64_t OneDigitDayAhead(int days_ahead) {
    // Steps forward a day at a time until the day of month begins with 0. In "Tue, 07 Nov" that
    // digit is at index 5, after the weekday, comma and space. Starting on the 12th, it goes on to
    // the 1st of the next month.
    int64_t t = std::time(nullptr) + days_ahead * 86400;
    while (FormatRfc1123Gmt(t)[5] != '0') t += 86400;
    return t;
  }

  ObsFake fake_;
  common::TaskInfo task_;
  std::shared_ptr<CapturingWriter> log_;
};

TEST_F(ObsDataSourceTest, StorageClassTableAndRestoreWindow) {
  const std::string not_allow =
      "source storage class: COLD not allow download, it must be retrieved after thawing";
  // COLD passes only with a finished restore whose expiry is still ahead; an expired one, one in
  // progress and none at all are refused with the same text. An empty class counts as STANDARD,
  // and class names are case-sensitive, so "standard" is refused.
  struct Case {
    std::string cls;
    std::string restore;
    std::string dest;  // "" = refused with `error`
    std::string error;
  } cases[] = {
      {"", "", "STANDARD", ""},
      {"STANDARD", "", "STANDARD", ""},
      {"WARM", "", "STANDARD_IA", ""},
      {"COLD", ObsFake::RestoredUntil(OneDigitDayAhead(1)), "COLD", ""},
      {"COLD",
       "ongoing-request=\"false\", expiry-date=\"" + FormatRfc1123Gmt(std::time(nullptr) + 86400) +
           "\"",
       "COLD", ""},
      {"COLD", "ongoing-request=\"false\", expiry-date=\"Wed, 7 Nov 2012 00:00:00 GMT\"", "",
       not_allow},
      {"COLD", "ongoing-request=\"true\"", "", not_allow},
      {"COLD", "", "", not_allow},
      {"DEEP_ARCHIVE", "", "", "source storage class: DEEP_ARCHIVE not support"},
      {"standard", "", "", "source storage class: standard not support"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.restore);
    FakeObject o = Object("abc");
    o.storage_class = c.cls;
    o.restore = c.restore;
    // Each case gets its own key, so no case can see the object of the one before.
    const std::string key = "cls/" + std::to_string(i++);
    fake_.Put(key, o);
    auto ds = Open(key, 3);
    if (c.dest.empty()) {
      // The refusal comes when the source is opened, before any body is read.
      ASSERT_FALSE(ds.ok());
      EXPECT_EQ(ds.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    SourceMeta meta = (*ds)->getMeta();
    EXPECT_EQ(meta.args.StorageClass, c.dest);
    EXPECT_EQ(meta.storageClass, c.cls);  // the label is OBS's own class
  }
}

TEST_F(ObsDataSourceTest, CarriedHeadersMetadataAndNoAclStep) {
  FakeObject o = Object("0123456789");
  o.content_type = "image/jpeg";
  o.last_modified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  o.user_meta = {{"color", "blue"}};
  // The first two headers are to be carried to the destination. Content-MD5 is there to be
  // dropped, and the checks below expect it empty.
  o.headers = {{"Cache-Control", "max-age=60"},
               {"Content-Disposition", "attachment; filename=\"a.jpg\""},
               {"Content-MD5", "not-carried=="}};
  fake_.Put("photos/2024/cat.jpg", o);
  task_ = fake_.Task("photos/2024/cat.jpg", 10);
  // Asks for the source's ACL on purpose: even then the canned ACL stays empty and no request for
  // an ACL may reach the fake.
  task_.DstAcl = "SAME_AS_SOURCE";
  auto ds = NewObsDataSource(task_, 42);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.args.ContentLength, 10);
  EXPECT_EQ(meta.args.ContentType, "image/jpeg");
  EXPECT_EQ(meta.args.CacheControl, "max-age=60");
  EXPECT_EQ(meta.args.ContentDisposition, "attachment; filename=\"a.jpg\"");
  EXPECT_EQ(meta.args.ContentMD5, "");
  // User metadata is written to the log, as checked below, but is not passed on with the upload
  // arguments.
  EXPECT_TRUE(meta.args.UserMeta.empty());
  EXPECT_EQ(meta.args.CannedAcl, "");
  EXPECT_EQ((*ds)->getLastModified(), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(log_->Has("[logid:42] head object success"));
  EXPECT_TRUE(log_->Has("[logid:42] resource user meta color: blue"));
  for (const auto& r : fake_.server().Requests()) {
    EXPECT_EQ(r.params.count("acl"), 0u) << "no ACL is read from OBS";
  }
}

TEST_F(ObsDataSourceTest, KeysThatNeedEscapingAreSignedAsSent) {
  // Characters that are escaped, a non-ASCII letter, and dot segments that must be sent as they
  // stand and not folded into a shorter path. The fake checks the signature over what it receives,
  // so a key escaped differently for signing and sending would be refused.
  for (const std::string key : {"docs/a b+c%d~ü.txt", "x/!*'()&=?#.bin", "deep/./../a"}) {
    SCOPED_TRACE(key);
    // The body contains the key, so reading the wrong object would change the MD5.
    fake_.Put(key, Object("payload-" + key));
    auto ds = Open(key);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    const int64_t n = (*ds)->getMeta().args.ContentLength;
    // Reads from offset 1 to the last byte, both ends included, to show that the range is
    // honoured. "payload-deep/./../a" has 19 bytes, so this asks for bytes 1 to 18, a length of
    // 18.
    auto body = (*ds)->getBodyStream({"u", 1, 1, n - 1, n - 1});
    ASSERT_TRUE(body.ok()) << body.status().ToString();
    EXPECT_EQ(body->ContentMD5(), qmx::util::ContentMD5OfBytes(("payload-" + key).substr(1)));
  }
}

TEST_F(ObsDataSourceTest, ErrorsKeepObsCodesAndTheirMessages) {
  // Missing object: the HEAD's error unchanged, with OBS's request id.
  auto missing = Open("absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsServiceError());
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
  EXPECT_EQ(missing.status().http_status(), 404);
  EXPECT_EQ(missing.status().request_id(), "obs-fake-request-id");
  EXPECT_TRUE(log_->Has("[logid:42] get object meta data error: "));

  // A wrong secret: the fake's signature check refuses it.
  fake_.Put("obj", Object(std::string(1000, 'x')));
  // The object exists and the rest of the task is valid, so the wrong secret is the one reason
  // left for the refusal.
  task_ = fake_.Task("obj", 1000);
  task_.SrcSk = "wrong-secret";
  auto badsig = NewObsDataSource(task_, 42);
  ASSERT_FALSE(badsig.ok());
  EXPECT_TRUE(badsig.status().IsCode(ErrorCode::kPermissionDenied));

  // A client that cannot be made.
  task_ = fake_.Task("obj", 1000);
  task_.SrcEndpoint = "ftp://obs.example.com";
  auto noclient = NewObsDataSource(task_, 42);
  ASSERT_FALSE(noclient.ok());
  // Tests only the beginning of the message, since the client's own reason follows it.
  EXPECT_EQ(noclient.status().message().rfind("wrong source information, init error: ", 0), 0u)
      << noclient.status().message();
  EXPECT_TRUE(log_->Has("[logid:42] get obs client error: wrong source information"));

  // No bucket: refused before anything is sent (it would address the
  // service, not an object).
  task_ = fake_.Task("obj", 1000);
  task_.SrcBucketName = "";
  EXPECT_TRUE(NewObsDataSource(task_, 42).status().IsCode(ErrorCode::kInvalidArgument));

  auto ds = Open("obj", 1000);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  // The declared length differs from the asked one: three-value message.
  auto mismatch = (*ds)->getBodyStream({"", 0, 0, 0, 900});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.status().message(),
            "get body stream size: 900 not match the actual content length: 900, or "
            "content_length: 1000");
  // A refused GET: "get object error: " and OBS's XML code and request id.
  fake_.SetFault(fl::testing::FakeFault::kForbidden);
  auto refused = (*ds)->getBodyStream({"", 0, 0, 0, 1000});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_EQ(refused.status().message(),
            "get object error: [Code: AccessDenied; Message: fake AccessDenied; RequestId: "
            "obs-fake-request-id]");
}

TEST_F(ObsDataSourceTest, PartsAreReadConcurrentlyFromOneAdapter) {
  std::string data(8 * 65536, '\0');
  // i * 131 alone repeats every 256 bytes and would make all eight 64 KiB parts identical. Adding
  // i / 977 makes them differ, so a part read from the wrong offset shows in its MD5.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  fake_.Put("big.bin", Object(data));
  auto ds = Open("big.bin", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  std::vector<std::string> md5(8);
  std::vector<std::thread> threads;
  for (int p = 0; p < 8; ++p) {
    threads.emplace_back([&, p] {
      // Part numbers start at 1 and the end offset is inclusive: p = 2 is part 3, bytes 131072 to
      // 196607.
      TavUploadInfo info{"up", p + 1, p * 65536, p * 65536 + 65535, 65536};
      auto body = (*ds)->getBodyStream(info);
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed. On
      // failure the error text takes the place of the MD5 and appears in the failed comparison.
      md5[p] = body.ok() ? body->ContentMD5() : body.status().ToString();
    });
  }
  for (auto& t : threads) t.join();
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(md5[p], qmx::util::ContentMD5OfBytes(data.substr(p * 65536, 65536))) << p;
  }
}

TEST_F(ObsDataSourceTest, MultipartCopyThroughTheMigrationTask) {
  qmx::http::InitClient(/*redirect_disabled=*/true);
  // The process-wide settings are initialised once. Another test in the same process may already
  // have done it, so this one relies on none of the values below for its part count.
  if (HttpClient() == nullptr) {
    Configure cfg;
    cfg.Worker.MaxConcurrency = 4;
    cfg.Migration.MultiMaxConcurrency = 3;
    cfg.Migration.BlockSize = 1 << 20;
    cfg.Http.ConnectTimeout = 2000;
    StaticVarInit(cfg);
  }
  fl::testing::TavSim dst;
  ASSERT_TRUE(dst.ok()) << dst.error();
  // 3 << 19 is 1572864, three full blocks of 524288 bytes, and the remaining 12345 bytes make the
  // short fourth part.
  const int64_t size = (3 << 19) + 12345;  // 4 parts of 512 KiB
  std::string data(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  FakeObject o = Object(data);
  o.storage_class = "WARM";
  fake_.Put("mp/object.bin", o);

  common::TaskInfo info = fake_.Task("mp/object.bin", size);
  info.DstAk = dst.ak();
  info.DstSk = dst.sk();
  info.DstEndpoint = dst.endpoint();
  info.DstBucketName = "obs-dst";
  // With the source object in class WARM, this must store it as STANDARD_IA, the same mapping that
  // the storage class table test checks.
  info.DstStorageClass = "SAME_AS_SOURCE";
  info.Strategy = common::FORCE_OVERWRITE;
  TaskSettings settings = TaskSettings::FromProcessGlobals();
  // Overrides the block size taken from the process settings. With blocks of 1 MiB the object
  // would need only two parts.
  settings.BlockSize = 1 << 19;
  auto task = NewTask(info, 77, settings);
  ASSERT_TRUE(task.ok()) << task.status().ToString();
  TaskResult r = (*task)->Run();
  ASSERT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  std::optional<std::string> stored = dst.ObjectBody("obs-dst", "mp/object.bin");
  ASSERT_TRUE(stored.has_value());
  // Compared as a plain truth value, so that a mismatch does not print more than a megabyte of
  // binary data.
  EXPECT_TRUE(*stored == data);
  nlohmann::json rec = dst.Object("obs-dst", "mp/object.bin");
  // The default of -1 makes a record without a "parts" field fail the check.
  EXPECT_EQ(rec.value("parts", -1), 4);
  EXPECT_EQ(rec["headers"].value("storageClass", ""), "STANDARD_IA") << rec.dump();
  int ranged = 0;
  // Adds one for each request that carries a Range header. Four of them mean one read per part,
  // with no part fetched twice.
  for (const auto& req : fake_.server().Requests()) ranged += req.headers.count("Range") > 0;
  EXPECT_EQ(ranged, 4);
}

}  // namespace
}  // namespace fl::mig_worker
