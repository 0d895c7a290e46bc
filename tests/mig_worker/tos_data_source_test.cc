// The TOS source: the signer against the official SDK's vectors, and the
// adapter against the TOS fake on loopback (which checks every signature):
// the class table, carried headers and user-metadata lines, the ACL rule,
// errors, bucket-name and endpoint checks, and the shared session cache.
#include "mig_worker/tos_data_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/fakes/tos_fake.h"
#include "mig_worker/tos_signer.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeFault;
using fl::testing::FakeObject;
using fl::testing::Object;
using fl::testing::TosFake;
using fl::testing::TosFakeServer;

// The signer and ACL parser are tested as plain functions; the rest drives NewTosDataSource
// through a fixture with a fresh fake server per test. A fixture test puts an object in the fake,
// takes a task pointing at it and builds the source. Building it sends the HEAD, plus an ACL read
// under SAME_AS_SOURCE; getBodyStream then sends the GET. Results are checked in three places: the
// returned status or metadata, the captured log lines, and the requests the fake recorded. The
// worker logger and the ClientMaps cache are shared by every source built here, so the fixture
// clears its log filter after each test.
nlohmann::json LoadVectors() {
  // The path is joined at compile time, so FL_SOURCE_DIR must be a string literal. If the file
  // cannot be opened, the text stays empty and json::parse throws, which fails the calling test.
  std::ifstream in(FL_SOURCE_DIR "/tests/mig_worker/vectors/tos.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST(TosSignerTest, ReproducesTheSdkVectors) {
  const nlohmann::json doc = LoadVectors();
  // Stops here when the file holds another number of vectors; an empty list would otherwise let
  // the loop below pass without checking anything.
  ASSERT_EQ(doc["vectors"].size(), 4u);
  const std::string ak = "EXAMPLEAK0123456789", sk = "EXAMPLEsk/AbCdEfGhIjKlMnOpQrStUvWxYz+012";
  EXPECT_EQ(HexEncode(TosSigningKey(sk, "20240315", "cn-beijing")),
            "06afd1d4edfacdedd681ce7646c603c019be0400405ba00173052761c6f91ea9");
  // 1710490150 is 550 seconds after 08:00:00 UTC on 15 March 2024, so the time part is 08:09:10.
  // Its first eight digits are the day that goes into the signing key above.
  EXPECT_EQ(TosLongDate(1710490150), "20240315T080910Z");
  for (const nlohmann::json& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // A const json cannot insert on operator[], so a key that is absent is undefined behaviour
    // rather than null. Every field read through c or v[...] must be in the file; only "key" may
    // be left out, because value() supplies a default.
    const nlohmann::json& c = v["client"];
    TosSignInput in;
    in.method = c["method"];
    in.path = "/" + v.value("key", std::string("photos/2024/cat.jpg"));
    for (const auto& [name, value] : c["params"].items()) in.query[name] = value;
    in.headers["host"] = c["headers"]["host"];
    in.region = "cn-beijing";
    // Signed from the clock alone: date and payload headers are added.
    TosSignature s = TosSignRequest(in, ak, sk, 1710490150);
    // The three results build on each other: the canonical request is hashed into the string to
    // sign, and that is signed for the authorization. The first of these checks to fail shows the
    // stage that differs.
    EXPECT_EQ(s.canonicalRequest, v["canonicalRequest"].get<std::string>());
    EXPECT_EQ(s.stringToSign, v["stringToSign"].get<std::string>());
    EXPECT_EQ(s.authorization, c["headers"]["authorization"].get<std::string>());
    // TosSignRequest writes to its input, so the headers it added are read back from in and must
    // be sent with the request.
    EXPECT_EQ(in.headers["x-tos-date"], c["headers"]["x-tos-date"].get<std::string>());
    EXPECT_EQ(in.headers["x-tos-content-sha256"],
              c["headers"]["x-tos-content-sha256"].get<std::string>());
    // A Range header (the ranged GET vector) is not signed.
    if (c["headers"].contains("range")) {
      // By now in holds the date and payload headers, so TosSign can sign it again without a
      // clock. Getting the same authorization with one more header present shows that Range stays
      // outside the signature.
      in.headers["range"] = c["headers"]["range"];
      EXPECT_EQ(TosSign(in, ak, sk).authorization,
                c["headers"]["authorization"].get<std::string>());
    }
  }
}

TEST(TosSignerTest, CanonicalFormsOfHeadersAndQuery) {
  TosSignInput in;
  in.method = "GET";
  in.path = "/k";
  // Given as b then a, but the canonical query is ordered by name. The empty value still gets its
  // "=", and the slash inside a value becomes %2F.
  in.query = {{"b", "x/y"}, {"a", ""}};
  in.headers = {{"Host", "h"}, {"X-Tos-Meta-A", "  two   words "}, {"Content-Type", "t"}};
  std::string list;
  // Header names are lowercased, outer spaces are trimmed and the inner run shrinks to one space,
  // so "  two   words " gives "two words". Content-Type is absent from both the header lines and
  // the name list. With no payload hash header in the input, the last line is UNSIGNED-PAYLOAD.
  EXPECT_EQ(TosCanonicalRequest(in, &list),
            "GET\n/k\na=&b=x%2Fy\nhost:h\nx-tos-meta-a:two words\n\nhost;x-tos-meta-a\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(list, "host;x-tos-meta-a");
}

TEST(TosAclRuleTest, PublicReadOnlyForReadAccessGrantedToAllUsers) {
  struct Case {
    const char* grants;
    const char* want;
  } cases[] = {
      {R"([{"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"READ"}])", "public-read"},
      // public-read-write grants READ and WRITE to all users.
      {R"([{"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"WRITE"},
           {"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"READ"}])",
       "public-read"},
      {R"([{"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"WRITE"}])", "private"},
      {R"([{"Grantee":{"Type":"Group","Canned":"AuthenticatedUsers"},"Permission":"READ"}])",
       "private"},
      {R"([{"Grantee":{"Type":"CanonicalUser","ID":"1"},"Permission":"READ"}])", "private"},
      {R"([{"Grantee":{"Type":"Group"},"Permission":"READ"}])", "private"},
      {R"([{"Grantee":{"Type":"Group","Canned":"AllUsers"}}])", "private"},
      {R"([{"Permission":"READ"}])", "private"},
      // Canned-ACL names are not grant permissions.
      {R"([{"Grantee":{"ID":"1"},"Permission":"public-read-write"}])", "private"},
      {R"([{"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"FULL_CONTROL"}])",
       "public-read"},
      {R"([])", "private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grants);
    // Each row supplies just the Grants array, which is spliced into an otherwise fixed document.
    // Rows without a Grantee, Canned or Permission field must still parse; they simply do not
    // count as a public grant.
    Result<TosAclResult> acl =
        ParseTosAcl(std::string(R"({"Owner":{"ID":"1"},"Grants":)") + c.grants + "}");
    ASSERT_TRUE(acl.ok()) << acl.status().ToString();
    // One matching grant is enough, wherever it stands in the list: the row with WRITE first and
    // READ second still gives "public-read". WRITE alone does not, while FULL_CONTROL counts as
    // including READ.
    EXPECT_EQ(TosCannedAclOf(*acl), c.want);
  }
  // Text that is not JSON is an error, but a JSON object lacking both Owner and Grants is
  // accepted.
  EXPECT_FALSE(ParseTosAcl("<xml/>").ok());
  ASSERT_TRUE(ParseTosAcl("{}").ok());
}

// Collects the worker log's messages.
class Lines : public log::LogWriter {
 public:
  // The lock lets a record arrive from another thread while a test is searching the list.
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
  }
  void Close() override {}
  // Looks for the text inside one message at a time, so a test can give only the part it cares
  // about; text spread over two messages is not found.
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Mutable because Has is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reads from the start whatever the stream's position was. A failed read comes back as a marker
// text, so the caller's EXPECT_EQ reports it instead of dereferencing an error result.
std::string BodyBytes(const qmx::Body& body) {
  body.Stream()->Rewind();
  Result<std::string> all = qmx::http::ReadAll(*body.Stream());
  return all.ok() ? *all : "<read failed>";
}

class TosDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start. TearDown still runs.
    ASSERT_EQ(fake_.Start(), "");
    log_ = std::make_shared<Lines>();
    // DEBUG lets the low-level lines through as well. The fixture keeps its own shared_ptr, so the
    // captured lines can be searched from the test.
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
  }
  // Removes every filter on the shared logger, not just "test"; otherwise this test's writer would
  // stay attached while later tests log.
  void TearDown() override { log::WorkerLogger().ClearFilters(); }

  TosFake fake_;
  std::shared_ptr<Lines> log_;
};

TEST_F(TosDataSourceTest, StorageClassTable) {
  struct Case {
    std::string cls;
    std::string want;  // destination class, or the error text
    bool ok;
  } cases[] = {
      {"STANDARD", "STANDARD", true},
      {"IA", "STANDARD_IA", true},
      {"ARCHIVE_FR", "COLD", true},
      {"ARCHIVE", "source storage class: ARCHIVE not support", false},
      {"COLD_ARCHIVE", "source storage class: COLD_ARCHIVE not support", false},
      {"DEEP_COLD_ARCHIVE", "source storage class: DEEP_COLD_ARCHIVE not support", false},
      {"INTELLIGENT_TIERING", "source storage class: INTELLIGENT_TIERING not support", false},
      {"standard", "source storage class: standard not support", false},
      {TosFakeServer::kNoClass, "source storage class:  not support", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    // Ten bytes, matching the size of 10 given to the task below. Each round overwrites the same
    // key, so only the class differs between rows.
    FakeObject o = Object("0123456789");
    o.storage_class = c.cls;
    // A restore status changes nothing: TOS has no restore-window check.
    o.restore = "ongoing-request=\"true\"";
    fake_.Put("obj", o);
    common::TaskInfo task = fake_.Task("obj", 10);
    // Deliberately unlike any real class: the class reported by the source decides the outcome,
    // and the task's label is only passed through to meta.storageClass.
    task.SrcStorageClass = "label-from-task";
    auto ds = NewTosDataSource(task, 5);
    ASSERT_EQ(ds.ok(), c.ok) << ds.status().ToString();
    if (!c.ok) {
      EXPECT_EQ(ds.status().ToString(), c.want);
      // A failed result holds no data source, so the metadata checks below must be skipped.
      continue;
    }
    SourceMeta meta = (*ds)->getMeta();
    EXPECT_EQ(meta.args.StorageClass, c.want);
    EXPECT_EQ(meta.storageClass, "label-from-task");
  }
}

TEST_F(TosDataSourceTest, CarriesHeadersLogsUserMetaAndReadsAnEscapedKey) {
  // Mixes characters that URL escaping treats differently: slash, space, plus, percent, tilde and
  // a two-byte UTF-8 letter. The request path and the signed path must agree on all of them or the
  // fake refuses the signature. The "%d" must also reach the log lines unchanged.
  const std::string key = "docs/a b+c%d~\xc3\xbc.txt";
  FakeObject o = Object("some object bytes");
  o.content_type = "text/plain";
  o.user_meta = {{"owner", "alice"}};
  o.last_modified = 1710489600;
  fake_.Put(key, o);
  common::TaskInfo task = fake_.Task(key, 17);
  // Makes the constructor read the source ACL, which adds the second of the four requests counted
  // below.
  task.DstAcl = "SAME_AS_SOURCE";
  auto ds = NewTosDataSource(task, 9);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  const SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.args.ContentLength, 17);
  EXPECT_EQ(meta.args.ContentType, "text/plain");
  EXPECT_EQ(meta.args.CacheControl, "max-age=600");
  EXPECT_EQ(meta.args.ContentDisposition, "inline");
  EXPECT_EQ(meta.args.ContentMD5, qmx::util::ContentMD5OfBytes("some object bytes"));
  // User metadata is only logged, as the "owner: alice" line below shows; it is not handed on to
  // the destination arguments.
  EXPECT_TRUE(meta.args.UserMeta.empty());
  EXPECT_EQ(meta.args.CannedAcl, "private");
  EXPECT_EQ((*ds)->getLastModified(), "Fri, 15 Mar 2024 08:00:00 GMT");
  EXPECT_TRUE(log_->Has("[logid:9] head object success"));
  EXPECT_TRUE(log_->Has("[logid:9] resource user meta owner: alice"));
  EXPECT_TRUE(log_->Has("[logid:9] start to get object " + key + " acl"));
  EXPECT_TRUE(log_->Has("[logid:9] object " + key + " acl is private"));

  // Both range ends are inclusive, so 5 to 10 is 10 - 5 + 1 = 6 bytes. In "some object bytes" the
  // word "object" starts at offset 5.
  Result<qmx::Body> part = (*ds)->getBodyStream({"u", 1, 5, 10, 6});
  ASSERT_TRUE(part.ok()) << part.status().ToString();
  EXPECT_EQ(BodyBytes(*part), "object");
  // A part answered with other bytes of the same length is refused.
  fake_.server().WrongContentRange(true);
  // Asks for bytes 4-9 and is answered with 0-5, also six bytes. A length check could not tell
  // them apart, so the refusal has to come from comparing Content-Range with the request.
  Result<qmx::Body> wrong = (*ds)->getBodyStream({"u", 2, 4, 9, 6});
  fake_.server().WrongContentRange(false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().ToString(), "source object: " + key +
                                           " answered Range bytes=4-9 with http status 206, "
                                           "Content-Range bytes 0-5/17");
  // HEAD, ACL, GET, GET: every one signed and checked.
  EXPECT_EQ(fake_.server().checked(), 4);
  auto reqs = fake_.server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Requests are kept in arrival order, so index 2 is the first GET, after the HEAD and the ACL
  // read.
  EXPECT_EQ(reqs[2].headers.find("Range")->second, "bytes=5-10");
}

TEST_F(TosDataSourceTest, ServiceErrorsKeepCodeMessageAndRequestId) {
  // A HEAD error has no body: code from the status.
  common::TaskInfo task = fake_.Task("missing", 1);
  auto missing = NewTosDataSource(task, 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
  // The code and message are both built from status 404.
  EXPECT_EQ(missing.status().ToString(),
            "[Code: NotFound; Message: 404 Not Found; RequestId: tos-fake-rid]");
  EXPECT_TRUE(log_->Has("[logid:3] tos head object: missing occur err: [Code: NotFound"));

  // GET errors: the JSON body, flat (404) or wrapped in "Error" (403).
  fake_.Put("obj", Object("0123456789"));
  task = fake_.Task("obj", 10);
  auto ds = NewTosDataSource(task, 4);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  // Set only after the source exists, because the constructor's own HEAD would be refused too.
  fake_.SetFault(FakeFault::kForbidden);
  // Start and end are both 0 while the size is the full 10 bytes: this asks for the whole object
  // rather than a part.
  Result<qmx::Body> denied = (*ds)->getBodyStream({"", 0, 0, 0, 10});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.status().IsCode(ErrorCode::kPermissionDenied));
  EXPECT_EQ(denied.status().ToString(),
            "get source object body error: [Code: AccessDenied; Message: fake AccessDenied; "
            "RequestId: tos-fake-rid]");
  fake_.SetFault(FakeFault::kNone);

  // From here the session, client and bucket are built directly, so errors appear without the "get
  // source object body error" text that the data source puts in front.
  auto session = TosSession::New(TosFakeServer::kAk, TosFakeServer::kSk, TosFakeServer::kRegion);
  auto client = NewTosClient(session, fake_.server().endpoint());
  ASSERT_TRUE(client.ok());
  auto bucket = NewTosBucket(*client, TosFakeServer::kBucket);
  ASSERT_TRUE(bucket.ok());
  Result<TosGetResult> nokey = bucket->GetObject("nokey", std::nullopt);
  ASSERT_FALSE(nokey.ok());
  EXPECT_EQ(nokey.status().ToString(),
            "[Code: NoSuchKey; Message: fake NoSuchKey; RequestId: tos-fake-rid]");

  // A wrong secret key is refused by the fake's signature check.
  auto wrong = NewTosClient(TosSession::New(TosFakeServer::kAk, "other", TosFakeServer::kRegion),
                            fake_.server().endpoint());
  ASSERT_TRUE(wrong.ok());
  Result<TosGetResult> refused =
      NewTosBucket(*wrong, TosFakeServer::kBucket)->GetObject("obj", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().ToString().find("[Code: SignatureDoesNotMatch;"), std::string::npos);
  EXPECT_TRUE(refused.status().IsCode(ErrorCode::kPermissionDenied));

  // An ACL read that fails fails the constructor under SAME_AS_SOURCE only.
  fake_.server().FailAcl(true);
  task.DstAcl = "SAME_AS_SOURCE";
  auto acl = NewTosDataSource(task, 4);
  ASSERT_FALSE(acl.ok());
  EXPECT_EQ(acl.status().ToString(),
            "set object acl err: [Code: InternalError; Message: fake InternalError; RequestId: "
            "tos-fake-rid]");
  EXPECT_TRUE(acl.status().IsCode(ErrorCode::kUnavailable));
  // A fixed ACL needs no ACL read, so construction succeeds although the fake is still set to fail
  // such reads.
  task.DstAcl = "public-read";
  EXPECT_TRUE(NewTosDataSource(task, 4).ok());
}

TEST_F(TosDataSourceTest, BadBucketNamesAndEndpointsFailBeforeAnyRequest) {
  fake_.Put("obj", Object("x"));
  struct Case {
    // An empty field leaves the task's working value in place. Since empty already means that, "-"
    // is the mark for a region that must really be blank.
    std::string bucket, endpoint, region, want;
  } cases[] = {
      {"ab", "", "", "invalid bucket name \"ab\", the length must be [3, 63]"},
      {std::string(64, 'a'), "", "", "the length must be [3, 63]"},
      {"Upper-case", "", "", "the character set is illegal"},
      {"under_score", "", "", "the character set is illegal"},
      {"-lead", "", "", "neither starting with '-' nor ending with '-'"},
      {"trail-", "", "", "neither starting with '-' nor ending with '-'"},
      {"", "ftp://127.0.0.1:1", "", "get tos client from session err: invalid endpoint"},
      {"", "127.0.0.1:1/path", "", "want [http[s]://]host[:port]"},
      {"", "", "-", "new session handle is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    common::TaskInfo task = fake_.Task("obj", 1);
    if (!c.bucket.empty()) task.SrcBucketName = c.bucket;
    if (!c.endpoint.empty()) task.SrcEndpoint = c.endpoint;
    if (c.region == "-") task.SrcRegion = "";
    auto ds = NewTosDataSource(task, 2);
    ASSERT_FALSE(ds.ok());
    // A substring match, because several rows give only the part of the message that names the
    // broken rule. The 2-letter name and the 64-letter name lie just outside the two limits of 3
    // and 63.
    EXPECT_NE(ds.status().ToString().find(c.want), std::string::npos) << ds.status().ToString();
    EXPECT_TRUE(ds.status().IsCode(ErrorCode::kInvalidArgument));
  }
  // The object does exist in the fake, and still nothing arrived there: all rows were refused
  // before any network traffic.
  EXPECT_TRUE(fake_.server().Requests().empty());
  EXPECT_TRUE(log_->Has("[logid:2] get bucket handle err: invalid bucket name"));
  EXPECT_TRUE(log_->Has("[logid:2] get tos client err: new session handle is nil"));
  // A cached session whose client cannot be made for the endpoint is logged
  // and a new session is tried.
  EXPECT_TRUE(log_->Has("[logid:2] get tos client from session err: invalid endpoint"));
}

TEST_F(TosDataSourceTest, TasksWithOtherEndpointsShareTheSessionAndReadTheirOwn) {
  TosFake other;
  ASSERT_EQ(other.Start(), "");
  fake_.Put("obj", Object("first"));
  other.Put("obj", Object("other"));
  common::TaskInfo a = fake_.Task("obj", 5), b = other.Task("obj", 5);
  auto da = NewTosDataSource(a, 1);
  ASSERT_TRUE(da.ok()) << da.status().ToString();
  // Must be built from the same parts, in the same order, as the key used by the data source. The
  // endpoint is not among them, which is why tasks for two servers can share one session.
  const std::string key = ClientMaps::MakeKey({"tos-session", a.SrcAk, a.SrcSk, a.SrcRegion});
  std::shared_ptr<TosSession> session = ClientMaps::Global().Load<TosSession>(key);
  ASSERT_NE(session, nullptr);
  auto db = NewTosDataSource(b, 2);
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ(ClientMaps::Global().Load<TosSession>(key), session);

  // Both sources exist before either body is read, so the first would return "other" if building
  // the second had changed an endpoint kept in the shared session.
  Result<qmx::Body> ba = (*da)->getBodyStream({"", 0, 0, 0, 5});
  Result<qmx::Body> bb = (*db)->getBodyStream({"", 0, 0, 0, 5});
  ASSERT_TRUE(ba.ok() && bb.ok());
  EXPECT_EQ(BodyBytes(*ba), "first");
  EXPECT_EQ(BodyBytes(*bb), "other");
  // One HEAD and one GET for each server; sharing the session sends no request to the wrong one.
  EXPECT_EQ(fake_.server().Requests().size(), 2u);
  EXPECT_EQ(other.server().Requests().size(), 2u);
}

}  // namespace
}  // namespace fl::mig_worker
