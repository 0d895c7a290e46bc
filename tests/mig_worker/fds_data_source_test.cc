// The FDS source: the Galaxy-V2 signer against the SDK-derived vectors, and
// the adapter against the FDS fake on loopback (which checks every
// signature): the fixed STANDARD class, carried and uncarried headers, the
// length taken from the metadata, errors and messages.
#include "mig_worker/fds_data_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/log.h"
#include "mig_worker/fakes/fds_fake.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeObject;
using fl::testing::FdsFake;
using fl::testing::Object;

// Checks the FDS signer on fixed inputs, then the client's length parsing, then the whole data
// source against a fake server. The signer tests need no network. The fixture starts a fresh fake
// for each test and hooks a capturing writer into the shared worker logger, so a test can check
// the returned status, the log lines and the requests the server saw. Its tests first put an
// object, then open a source on a task for it, then read metadata or body.
constexpr char kVectorAk[] = "EXAMPLEAK0123456789";
constexpr char kVectorSk[] = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";

// Each vector gives a method, headers and a URI with the expected string to sign; those with an
// "authorization" also go through the client's own request building.
TEST(FdsSigner, ReproducesTheVectors) {
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/fds.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // The last argument turns exceptions off, so bad JSON gives a discarded value. A file that
  // cannot be opened leaves an empty text, which ends the same way, at the assertion below.
  nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  int signed_ = 0, strings = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto& input = v["input"];
    std::map<std::string, std::string> headers;
    if (input.contains("headers")) {
      for (const auto& [name, value] : input["headers"].items()) headers[name] = value;
    }
    std::string sts = FdsStringToSign(input["method"].get<std::string>(), headers,
                                      input["uri"].get<std::string>());
    EXPECT_EQ(sts, v["stringToSign"].get<std::string>());
    if (v.contains("expectedStringToSignFromFdsSdkTests")) {
      EXPECT_EQ(sts, v["expectedStringToSignFromFdsSdkTests"].get<std::string>());
    }
    ++strings;
    if (v.contains("authorization")) {
      EXPECT_EQ(FdsAuthorization(kVectorAk, kVectorSk, sts), v["authorization"].get<std::string>());
      // The client's own request for the object.
      const std::string uri = input["uri"];
      // Vectors without a "key" are for the default object. The escaped target built from bucket
      // and key must equal the vector's URI, apart from the "?metadata" added for metadata reads.
      const std::string key = v.contains("key") ? v["key"].get<std::string>() : "photos/2024/cat.jpg";
      const bool metadata = uri.ends_with("?metadata");
      EXPECT_EQ(FdsClient::ObjectTarget("example-bucket", key) + (metadata ? "?metadata" : ""), uri);
      auto client = FdsClient::Make(kVectorAk, kVectorSk, "https://cnbj1.fds.api.xiaomi.com");
      ASSERT_TRUE(client.ok());
      // The time is passed in, not read from the clock, so the Date header and the signature are
      // repeatable: 1710490150 is the 08:09:10 GMT expected below.
      qmx::http::Request req = (*client)->NewRequest("GET", uri, 1710490150);
      EXPECT_EQ(req.Endpoint() + req.RawTarget(), v["url"].get<std::string>());
      EXPECT_EQ(req.Header("Date"), "Fri, 15 Mar 2024 08:09:10 GMT");
      EXPECT_EQ(req.Header("Authorization"), v["authorization"].get<std::string>());
      ++signed_;
    }
  }
  // Exact counts keep the test from passing on an emptied file, or on vectors that lost their
  // "authorization" and skipped the second half. Adding vectors means changing these numbers.
  EXPECT_EQ(strings, 6);
  EXPECT_EQ(signed_, 3);
}

TEST(FdsSigner, OnlySubResourcesAndXiaomiHeadersAreSigned) {
  // "X-Xiaomi-Meta-B" is lowercased, its value " 2 " trimmed, and it sorts after "x-xiaomi-a"; the
  // empty x-xiaomi header and Range are left out. In the path "%2F" is decoded while the invalid
  // "%zz" stays. Of the query "prefix" is dropped, and "acl=1" is sorted before "metadata".
  EXPECT_EQ(FdsStringToSign("GET",
                            {{"Date", "D"}, {"X-Xiaomi-Meta-B", " 2 "}, {"x-xiaomi-a", "1"},
                             {"x-xiaomi-empty", ""}, {"Range", "bytes=0-1"}},
                            "/b/k%2Fx%zz?prefix=p&metadata&acl=1"),
            "GET\n\n\nD\nx-xiaomi-a:1\nx-xiaomi-meta-b:2\n/b/k/x%zz?acl=1&metadata");
  // A pre-signed URL signs its Expires value in the date line.
  EXPECT_EQ(FdsStringToSign("GET", {{"Date", "D"}}, "/b/k?GalaxyAccessKeyId=a&Expires=99"),
            "GET\n\n\n99\n/b/k");
}

// The metadata length wins over Content-Length (12345, not 0), which serves only as a fallback
// (77). "12x", "-1", an empty value and no header at all are errors, not a length of zero.
TEST(FdsClientTest, LengthFromTheMetadata) {
  struct Case {
    std::map<std::string, std::string> headers;
    int64_t want;  // -1: error
  } cases[] = {
      {{{"x-xiaomi-meta-content-length", "12345"}, {"content-length", "0"}}, 12345},
      {{{"content-length", "77"}}, 77},
      {{{"x-xiaomi-meta-content-length", "12x"}}, -1},
      {{{"x-xiaomi-meta-content-length", "-1"}}, -1},
      {{{"x-xiaomi-meta-content-length", ""}}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    Result<int64_t> n = FdsContentLength(c.headers);
    // A negative want marks the cases that must fail with kInvalidArgument.
    if (c.want < 0) {
      EXPECT_TRUE(n.status().IsCode(ErrorCode::kInvalidArgument));
    } else {
      ASSERT_TRUE(n.ok()) << n.status().ToString();
      EXPECT_EQ(*n, c.want);
    }
  }
}

// Keeps the message of each record it is given. The mutex lets a test search while something else
// is logging.
class CapturingWriter : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
  }
  void Close() override {}
  // Matches any part of a line, and lines are not cleared within a test, so a hit may come from an
  // earlier step.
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

class FdsDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake_.Start(), "");
    log_ = std::make_shared<CapturingWriter>();
    // DEBUG lets low-level messages through, so a test can also check that a message is absent.
    log::WorkerLogger().AddFilter("fds-test", log::Level::DEBUG, log_);
  }
  // The logger is shared by the whole process; without this the next test would still log to this
  // test's writer.
  void TearDown() override { log::WorkerLogger().ClearFilters(); }

  // Overwrites task_ with a fresh task, so earlier changes to it are gone. 43 is the log id that
  // the tests look for as "[logid:43]".
  Result<std::unique_ptr<DataSource>> Open(const std::string& key, int64_t size = 0) {
    task_ = fake_.Task(key, size);
    return NewFdsDataSource(task_, 43);
  }

  FdsFake fake_;
  common::TaskInfo task_;
  std::shared_ptr<CapturingWriter> log_;
};

// Whatever class the source object has, even an unknown one, the result is STANDARD. Content type,
// Cache-Control, Content-MD5 and Last-Modified are carried over; Content-Disposition and user
// metadata are sent by the fake but must be left out.
TEST_F(FdsDataSourceTest, EveryClassGoesAsStandardWithItsHeaders) {
  int i = 0;
  for (const std::string cls : {"", "STANDARD", "ARCHIVE", "COLD", "SOMETHING_NEW"}) {
    SCOPED_TRACE(cls);
    FakeObject o = Object("0123456789");
    o.storage_class = cls;
    o.content_type = "text/plain";
    o.user_meta = {{"color", "blue"}};
    o.headers = {{"Cache-Control", "no-cache"},
                 {"Content-Disposition", "attachment"},
                 {"Content-Md5", "eB5eJF1ptWaXm4bijSPyxw=="},
                 // Kept as the source wrote it, one-digit day included.
                 {"Last-Modified", "Sun, 1 Jan 2023 00:00:00 GMT"}};
    // Keys "c/0" to "c/4" keep the five objects apart in the one fake.
    const std::string key = "c/" + std::to_string(i++);
    fake_.Put(key, o);
    task_ = fake_.Task(key, 10);
    // Asks for the source's ACL, yet CannedAcl must stay empty and, as checked after the loop, no
    // ACL request may be sent.
    task_.DstAcl = "SAME_AS_SOURCE";
    auto ds = NewFdsDataSource(task_, 43);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    SourceMeta meta = (*ds)->getMeta();
    EXPECT_EQ(meta.storageClass, "STANDARD");
    EXPECT_EQ(meta.args.StorageClass, "STANDARD");
    EXPECT_EQ(meta.args.ContentLength, 10);
    EXPECT_EQ(meta.args.ContentType, "text/plain");
    EXPECT_EQ(meta.args.CacheControl, "no-cache");
    EXPECT_EQ(meta.args.ContentMD5, "eB5eJF1ptWaXm4bijSPyxw==");
    EXPECT_EQ(meta.args.ContentDisposition, "");
    EXPECT_EQ(meta.args.CannedAcl, "");
    EXPECT_TRUE(meta.args.UserMeta.empty());
    // The first 15 characters are exactly "Sun, 1 Jan 2023"; a reformatted date would have the day
    // as "01" and fail.
    EXPECT_EQ((*ds)->getLastModified().substr(0, 15), "Sun, 1 Jan 2023");
  }
  EXPECT_TRUE(log_->Has("[logid:43] head object success"));
  EXPECT_FALSE(log_->Has("resource user meta"));
  // Looks at the requests of all five rounds: even the metadata is read with GET, not HEAD.
  for (const auto& r : fake_.server().Requests()) {
    EXPECT_EQ(r.params.count("acl"), 0u) << "no ACL is read from FDS";
    EXPECT_EQ(r.method, "GET");
  }
}

// The request line carries the key escaped, while the signature is made over the decoded form. The
// fake checks each signature, so a mix-up of the two shows as a failed open.
TEST_F(FdsDataSourceTest, KeysThatNeedEscapingAreSignedDecoded) {
  for (const std::string key : {"docs/a b+c%d~ü.txt", "x/!*'()&=?#.bin"}) {
    SCOPED_TRACE(key);
    const std::string content = "payload-" + key;
    fake_.Put(key, Object(content));
    auto ds = Open(key);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    const int64_t n = (*ds)->getMeta().args.ContentLength;
    EXPECT_EQ(n, static_cast<int64_t>(content.size()));
    // Reads from offset 2 to the last byte. For the second key the content has 23 bytes, so the
    // range is 2 to 22 and the expected length 21.
    auto body = (*ds)->getBodyStream({"u", 1, 2, n - 1, n - 2});
    ASSERT_TRUE(body.ok()) << body.status().ToString();
    // Comparing digests proves that the right bytes came, not just the right number.
    EXPECT_EQ(body->ContentMD5(), qmx::util::ContentMD5OfBytes(content.substr(2)));
  }
}

// Goes through the failures one by one: absent object, unreadable length, wrong secret, unusable
// endpoint, empty bucket, and finally body reads that fail after a good open.
TEST_F(FdsDataSourceTest, ErrorsAndMessages) {
  auto missing = Open("absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsServiceError());
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
  EXPECT_EQ(missing.status().message(), "fds fake: NoSuchObject");
  EXPECT_TRUE(log_->Has("[logid:43] get object meta error: "));

  FakeObject nolen = Object("abc");
  // The length is present but not a number, so opening fails although the object exists.
  nolen.headers = {{"x-xiaomi-meta-content-length", "three"}};
  fake_.Put("nolen", nolen);
  auto badlen = Open("nolen");
  ASSERT_FALSE(badlen.ok());
  EXPECT_TRUE(log_->Has("[logid:43] parse Content-Length error: "));

  fake_.Put("obj", Object(std::string(1000, 'f')));
  task_ = fake_.Task("obj", 1000);
  // Only the secret differs, so the request is well formed and fails on its signature alone.
  task_.SrcSk = "wrong";
  auto badsig = NewFdsDataSource(task_, 43);
  ASSERT_FALSE(badsig.ok());
  EXPECT_TRUE(badsig.status().IsCode(ErrorCode::kPermissionDenied));

  task_ = fake_.Task("obj", 1000);
  // The scheme is refused while the client is being made, hence the "init error" text and its own
  // log line.
  task_.SrcEndpoint = "gopher://fds.example.com";
  auto noclient = NewFdsDataSource(task_, 43);
  ASSERT_FALSE(noclient.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(noclient.status().message().rfind("wrong source information, init error: ", 0), 0u)
      << noclient.status().message();
  EXPECT_TRUE(log_->Has("[logid:43] get fds client error: "));

  task_ = fake_.Task("obj", 1000);
  task_.SrcBucketName = "";
  EXPECT_TRUE(NewFdsDataSource(task_, 43).status().IsCode(ErrorCode::kInvalidArgument));

  // Open builds a new task, which drops the empty bucket name set above.
  auto ds = Open("obj", 1000);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  // More bytes than asked: the two-value message.
  auto mismatch = (*ds)->getBodyStream({"", 0, 0, 0, 900});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.status().message(),
            "get body stream size: 1000 not match the actual content length: 900");
  // Set only after the source is open, so the metadata read has succeeded and the 403 hits the
  // body read alone.
  fake_.SetFault(fl::testing::FakeFault::kForbidden);
  auto refused = (*ds)->getBodyStream({"", 0, 0, 0, 1000});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_EQ(refused.status().message().rfind("get source object error: [Code: 403; ", 0), 0u)
      << refused.status().message();
}

}  // namespace
}  // namespace fl::mig_worker
