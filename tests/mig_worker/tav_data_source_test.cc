// The same-store source and getTavClient against the store simulator.
#include "mig_worker/tav_data_source.h"

#include <gtest/gtest.h>

#include "qmx/services/tav/api/api.h"
#include "qmx/tav_sim_testutil.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::TavSim;

// One simulator for the suite: stopping one that still has the store
// client's idle connections open takes its full shutdown grace period.
class TavDataSourceTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so objects and the request log carry over from test to test;
  // each test therefore writes its own keys.
  static void SetUpTestSuite() { shared_sim_ = new TavSim(); }
  static void TearDownTestSuite() {
    delete shared_sim_;
    shared_sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    // A fault armed by an earlier test stays in the shared simulator, for instance when a failed
    // assertion left that test early, and would otherwise hit this test's requests.
    ASSERT_TRUE(sim_.ClearFaults());
    auto c = getTavClient(sim_.ak(), sim_.sk(), sim_.endpoint());
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = *c;
  }

  // Writes `key` with `content` and the given class / ACL / headers.
  void Put(const std::string& key, const std::string& content,
           const std::string& storage_class = "", const std::string& acl = "") {
    // A failed ASSERT here ends only this helper, not the calling test, which then goes on without
    // the object.
    qmx::tav::api::PutObjectArgs args;
    args.StorageClass = storage_class;
    args.CannedAcl = acl;
    args.CacheControl = "max-age=60";
    args.ContentDisposition = "attachment";
    args.ContentType = "text/x-test";
    // Stored so that MetaHeadersAndReads can show that user metadata is not carried into the
    // source's arguments.
    args.UserMeta = {{"color", "blue"}};
    Result<qmx::Body> body = qmx::NewBodyFromBytes(content);
    ASSERT_TRUE(body.ok());
    auto put = qmx::tav::api::PutObject(*client_, "src", key, &*body, &args);
    ASSERT_TRUE(put.ok()) << put.status().ToString();
  }

  common::TaskInfo Task(const std::string& key, const std::string& dst_acl = "private") {
    common::TaskInfo t;
    t.SrcType = 8;
    t.SrcAk = sim_.ak();
    t.SrcSk = sim_.sk();
    t.SrcEndpoint = sim_.endpoint();
    t.SrcBucketName = "src";
    t.SrcObjectName = key;
    // Deliberately not a class the store knows: it shows which results come from the task and
    // which from the object itself.
    t.SrcStorageClass = "SRC_CLASS_LABEL";
    t.DstAcl = dst_acl;
    return t;
  }

  // Counts over the simulator's whole log, including earlier tests, so callers compare a count
  // taken before with one taken after.
  int AclRequests() {
    int n = 0;
    for (const auto& r : sim_.Requests()) {
      if (r.contains("params") && r["params"].contains("acl")) ++n;
    }
    return n;
  }

  static TavSim* shared_sim_;
  // Bound when each test's fixture object is built, which gtest does after SetUpTestSuite, so the
  // pointer is already set.
  TavSim& sim_ = *shared_sim_;
  std::shared_ptr<qmx::tav::Client> client_;
};

TavSim* TavDataSourceTest::shared_sim_ = nullptr;

TEST_F(TavDataSourceTest, MetaHeadersAndReads) {
  // Two different halves make a wrong offset visible: the range read below covers the last 50000
  // 'a' and the first 50000 'b'.
  const std::string content = std::string(100000, 'a') + std::string(100000, 'b');
  Put("obj", content);
  common::TaskInfo task = Task("obj");
  auto ds = newDataSource(task, 9);  // selected by SrcType 8
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.storageClass, "SRC_CLASS_LABEL");
  EXPECT_EQ(meta.args.StorageClass, "STANDARD");
  EXPECT_EQ(meta.args.ContentLength, 200000);
  EXPECT_EQ(meta.args.CacheControl, "max-age=60");
  EXPECT_EQ(meta.args.ContentDisposition, "attachment");
  EXPECT_EQ(meta.args.ContentType, "text/x-test");
  EXPECT_EQ(meta.args.ContentMD5, qmx::util::ContentMD5OfBytes(content));
  EXPECT_TRUE(meta.args.UserMeta.empty());
  // Empty although the task has a DstAcl, because "private" does not ask for the source's ACL.
  EXPECT_EQ(meta.args.CannedAcl, "");
  EXPECT_TRUE(ParseRfc1123Gmt((*ds)->getLastModified()).ok()) << (*ds)->getLastModified();

  Result<qmx::Body> whole = (*ds)->getBodyStream({"", 0, 0, 0, 200000});
  ASSERT_TRUE(whole.ok()) << whole.status().ToString();
  EXPECT_EQ(whole->ContentMD5(), meta.args.ContentMD5);

  // Larger than the 100000 bytes asked for, so the checks below also show that the body covers
  // just the bytes read, not the whole buffer. It is declared before the body that borrows it and
  // so outlives it.
  std::vector<char> dest(150000);
  // The range end is inclusive: 149999 - 50000 + 1 = 100000 bytes, the size given last.
  Result<qmx::Body> part = (*ds)->getBodyStream({"up", 2, 50000, 149999, 100000}, dest);
  ASSERT_TRUE(part.ok()) << part.status().ToString();
  auto* borrowed = dynamic_cast<qmx::BorrowedReader*>(part->Stream().get());
  ASSERT_NE(borrowed, nullptr);
  // Equal addresses prove that the body points into the caller's buffer instead of holding a copy.
  EXPECT_EQ(borrowed->bytes().data(), dest.data());
  EXPECT_EQ(borrowed->bytes(), content.substr(50000, 100000));
  EXPECT_EQ(part->ContentMD5(), qmx::util::ContentMD5OfBytes(content.substr(50000, 100000)));
}

TEST_F(TavDataSourceTest, StorageClassRules) {
  struct Case {
    std::string source_class;
    std::string dest_class;  // "" = refused with `error`
    std::string error;
  } cases[] = {
      {"", "STANDARD", ""},
      {"STANDARD", "STANDARD", ""},
      {"STANDARD_IA", "STANDARD_IA", ""},
      {"COLD", "COLD", ""},  // no restore check
      {"ARCHIVE", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"MAZ_STANDARD", "", "source storage class: MAZ_STANDARD not support"},
      {"MAZ_STANDARD_IA", "", "source storage class: MAZ_STANDARD_IA not support"},
  };
  for (const Case& c : cases) {
    const std::string key = "cls-" + c.source_class;
    Put(key, "data", c.source_class);
    // SAME_AS_SOURCE makes an accepted source ask for the ACL, so an unchanged count for a refused
    // one shows that the class is checked first.
    common::TaskInfo task = Task(key, "SAME_AS_SOURCE");
    const int acl_before = AclRequests();
    auto ds = NewTavDataSource(task, 1);
    if (c.dest_class.empty()) {
      ASSERT_FALSE(ds.ok()) << c.source_class;
      EXPECT_EQ(ds.status().message(), c.error);
      EXPECT_EQ(AclRequests(), acl_before);  // a refused class asks no ACL
    } else {
      ASSERT_TRUE(ds.ok()) << c.source_class << ": " << ds.status().ToString();
      EXPECT_EQ((*ds)->getMeta().args.StorageClass, c.dest_class);
    }
  }
}

TEST_F(TavDataSourceTest, AclRuleUnderSameAsSource) {
  struct Case {
    std::string source_acl;
    std::string dst_acl;
    std::string canned;
  } cases[] = {
      {"", "SAME_AS_SOURCE", ""},  // ObjectAclNotExists: no error, no ACL
      {"public-read", "SAME_AS_SOURCE", "public-read"},
      {"public-read-write", "SAME_AS_SOURCE", "public-read"},  // never read-write
      {"private", "SAME_AS_SOURCE", ""},  // only named grants: left empty, not "private"
      {"public-read", "private", ""},     // any other DstAcl: the ACL is not read
      {"public-read", "same_as_source", ""},
  };
  for (const Case& c : cases) {
    // Both ACLs go into the key, as three cases share the source ACL "public-read" and would
    // otherwise overwrite one another's object.
    const std::string key = "acl-" + c.source_acl + "-" + c.dst_acl;
    Put(key, "x", "", c.source_acl);
    common::TaskInfo task = Task(key, c.dst_acl);
    const int acl_before = AclRequests();
    auto ds = NewTavDataSource(task, 1);
    ASSERT_TRUE(ds.ok()) << key << ": " << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.CannedAcl, c.canned) << key;
    // The last case differs from SAME_AS_SOURCE only in letter case and expects no request, so the
    // match must be exact.
    EXPECT_EQ(AclRequests() - acl_before, c.dst_acl == "SAME_AS_SOURCE" ? 1 : 0) << key;
  }
  // Any other ACL failure fails construction with its text.
  Put("acl-fail", "x", "", "public-read");
  // Limited to GET so that the HEAD for the object's metadata passes and the single fault is left
  // for the ACL request that follows it.
  ASSERT_TRUE(sim_.SetFaults({{"error_next", 1},
                              {"error_status", 403},
                              {"error_code", "AccessDenied"},
                              {"methods", {"GET"}}}));
  common::TaskInfo task = Task("acl-fail", "SAME_AS_SOURCE");
  auto ds = NewTavDataSource(task, 1);
  ASSERT_FALSE(ds.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the store's own
  // text comes after the prefix.
  EXPECT_EQ(ds.status().message().rfind("set object acl error: ", 0), 0u) << ds.status().message();
  EXPECT_NE(ds.status().message().find("AccessDenied"), std::string::npos);
}

TEST_F(TavDataSourceTest, ErrorsOfHeadClientAndReads) {
  // A missing object: the store's error, unchanged.
  common::TaskInfo missing = Task("absent");
  auto ds = NewTavDataSource(missing, 1);
  ASSERT_FALSE(ds.ok());
  // Tells an answer from the store apart from an error raised in the client, which would carry no
  // such HTTP status.
  EXPECT_TRUE(ds.status().IsServiceError());
  EXPECT_EQ(ds.status().http_status(), 404);

  // A client that cannot be made: the constructor's text.
  common::TaskInfo no_ak = Task("obj");
  no_ak.SrcAk = "";
  EXPECT_EQ(NewTavDataSource(no_ak, 1).status().message(), "accessKeyId should not be empty");

  // A failed GET has its prefix; a read whose declared length differs from
  // the asked one fails with the three-value message.
  Put("r", std::string(1000, 'r'));
  common::TaskInfo task = Task("r");
  // Built before the faults are armed, so that construction succeeds and only the later read
  // fails.
  auto ok = NewTavDataSource(task, 1);
  ASSERT_TRUE(ok.ok()) << ok.status().ToString();
  // Ten faults instead of one, so the read would still fail if the client repeated its request.
  ASSERT_TRUE(sim_.SetFaults({{"error_next", 10},
                              {"error_status", 403},
                              {"error_code", "AccessDenied"},
                              {"methods", {"GET"}}}));
  auto failed = (*ok)->getBodyStream({"", 0, 0, 0, 1000});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message().rfind("get source object error: ", 0), 0u)
      << failed.status().message();
  // Drops the faults not yet used up; otherwise the next reads would fail with the store's error
  // and never reach the length check.
  ASSERT_TRUE(sim_.ClearFaults());
  // The object is 1000 bytes; asking the whole read for 900 sees 1000 declared.
  auto mismatch = (*ok)->getBodyStream({"", 0, 0, 0, 900});
  ASSERT_FALSE(mismatch.ok());
  // Only the last number differs from 900, and that alone is enough to refuse the body.
  EXPECT_EQ(mismatch.status().message(),
            "get body stream size: 900 not match the actual content length: 900, or "
            "content_length: 1000");
  // A range past the end gets a shorter answer than asked.
  auto short_part = (*ok)->getBodyStream({"up", 2, 900, 1099, 200});
  ASSERT_FALSE(short_part.ok());
}

TEST_F(TavDataSourceTest, ClientCacheSharesOneClientPerKeyTriple) {
  // SetUp already asked for a client with this same triple, so this call must find that one.
  auto again = getTavClient(sim_.ak(), sim_.sk(), sim_.endpoint());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), client_.get());  // source and destination share it
  // Changing the secret alone must give a separate client, or requests would be signed with
  // another caller's secret. No request is sent with the altered one.
  auto other = getTavClient(sim_.ak(), sim_.sk() + "x", sim_.endpoint());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), client_.get());
  EXPECT_EQ(getTavClient("", "sk", "ep").status().message(), "accessKeyId should not be empty");
  EXPECT_EQ(getTavClient("ak", "", "ep").status().message(), "secretKey should not be empty");
}

}  // namespace
}  // namespace fl::mig_worker
