// The contract every source adapter keeps, run against a fake server of its
// provider on loopback (tests/mig_worker/fakes/): metadata, whole and ranged
// reads (also into a caller's buffer), short bodies, a server ignoring
// Range, missing and forbidden objects, archived objects, the
// "SAME_AS_SOURCE" ACL rule, and reads pinned to the version the metadata
// read saw. Each provider adds its fake to kProviders.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mig_worker/data_source.h"
#include "mig_worker/fakes/cos_fake.h"
#include "mig_worker/fakes/fds_fake.h"
#include "mig_worker/fakes/http_fake.h"
#include "mig_worker/fakes/kodo_fake.h"
#include "mig_worker/fakes/ks3_fake.h"
#include "mig_worker/fakes/obs_fake.h"
#include "mig_worker/fakes/oss_fake.h"
#include "mig_worker/fakes/s3_fake.h"
#include "mig_worker/fakes/tav_fake.h"
#include "mig_worker/fakes/tos_fake.h"
#include "mig_worker/process_globals.h"
#include "qmx/util/util.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeFault;
using fl::testing::FakeObject;
using fl::testing::Object;
using fl::testing::SourceFake;

struct Provider {
  std::string name;
  std::function<std::unique_ptr<SourceFake>()> make;
  // The request header that pins a part read to the checked version; ""
  // where the provider has no conditional read and the answer's validators
  // are compared instead.
  std::string pin;
};

const std::vector<Provider>& Providers() {
  static const std::vector<Provider> kProviders = {
      {"HTTP", &fl::testing::MakeHttpFake, "If-Range"},
      {"COS", &fl::testing::MakeCosFake, "If-Match"},
      {"OSS", &fl::testing::MakeOssFake, "If-Match"},
      {"OBS", &fl::testing::MakeObsFake, "If-Match"},
      {"KODO", &fl::testing::MakeKodoFake, ""},
      {"FDS", &fl::testing::MakeFdsFake, ""},
      {"S3", &fl::testing::MakeS3Fake, "If-Match"},
      {"KS3", &fl::testing::MakeKs3Fake, "If-Match"},
      {"TAV", &fl::testing::MakeTavFake, "If-Match"},
      {"TOS", &fl::testing::MakeTosFake, "If-Match"},
  };
  return kProviders;
}

// Deterministic bytes that differ at every offset of a part.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

std::string BodyBytes(const qmx::Body& body) {
  body.Stream()->Rewind();
  Result<std::string> all = qmx::http::ReadAll(*body.Stream());
  return all.ok() ? *all : "<read failed: " + all.status().ToString() + ">";
}

class SourceContract : public ::testing::TestWithParam<Provider> {
 protected:
  static void SetUpTestSuite() {
    // The URL, KS3 and Kodo sources read through the worker's plain client.
    if (HttpClient() != nullptr) return;
    Configure cfg;
    cfg.Worker.MaxConcurrency = 4;
    cfg.Migration.MultiMaxConcurrency = 4;
    cfg.Migration.BlockSize = 1 << 20;
    cfg.Http.ConnectTimeout = 2000;
    StaticVarInit(cfg);
  }
  void SetUp() override {
    fake_ = GetParam().make();
    ASSERT_EQ(fake_->Start(), "");
  }
  Result<std::unique_ptr<DataSource>> Open(const std::string& key, int64_t size) {
    task_ = fake_->Task(key, size);
    return newDataSource(task_, 7);
  }

  std::unique_ptr<SourceFake> fake_;
  common::TaskInfo task_;
};

TEST_P(SourceContract, MetadataAndWholeRead) {
  const std::string data = Pattern(70000, 'a');
  fake_->Put("dir/obj one.bin", Object(data));
  auto ds = Open("dir/obj one.bin", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.args.ContentLength, static_cast<int64_t>(data.size()));
  EXPECT_FALSE((*ds)->getLastModified().empty());

  Result<qmx::Body> body = (*ds)->getBodyStream({"", 0, 0, 0, meta.args.ContentLength});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(body->Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(body->ContentMD5(), qmx::util::ContentMD5OfBytes(data));
  EXPECT_EQ(BodyBytes(*body), data);
}

TEST_P(SourceContract, RangedReadsIntoFreshMemoryAndIntoACallersBuffer) {
  const std::string data = Pattern(50000, 'k');
  fake_->Put("parts.bin", Object(data));
  auto ds = Open("parts.bin", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();

  TavUploadInfo part{"upload-1", 2, 10000, 29999, 20000};
  Result<qmx::Body> fresh = (*ds)->getBodyStream(part);
  ASSERT_TRUE(fresh.ok()) << fresh.status().ToString();
  EXPECT_EQ(BodyBytes(*fresh), data.substr(10000, 20000));

  std::string block(32768, '\xee');
  TavUploadInfo last{"upload-1", 3, 30000, 49999, 20000};
  Result<qmx::Body> into = (*ds)->getBodyStream(last, std::span<char>(block.data(), block.size()));
  ASSERT_TRUE(into.ok()) << into.status().ToString();
  EXPECT_EQ(block.substr(0, 20000), data.substr(30000, 20000));
  EXPECT_EQ(into->ContentMD5(), qmx::util::ContentMD5OfBytes(data.substr(30000, 20000)));
}

TEST_P(SourceContract, ShortBodiesAndIgnoredRangesFailTheRead) {
  const std::string data = Pattern(40000, 'q');
  fake_->Put("f.bin", Object(data));
  auto ds = Open("f.bin", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();

  struct Case {
    FakeFault fault;
    TavUploadInfo info;
  } cases[] = {
      {FakeFault::kShortBody, {"", 0, 0, 0, 40000}},
      {FakeFault::kShortBody, {"u", 1, 0, 19999, 20000}},
      {FakeFault::kIgnoreRange, {"u", 2, 20000, 39999, 20000}},
      // A range from 0 answered with the whole object is still too long.
      {FakeFault::kIgnoreRange, {"u", 1, 0, 19999, 20000}},
  };
  int ran = 0;
  for (const Case& c : cases) {
    if (!fake_->Supports(c.fault)) continue;
    ++ran;
    SCOPED_TRACE(static_cast<int>(c.fault));
    SCOPED_TRACE(c.info.rangeStart);
    fake_->SetFault(c.fault);
    std::string block(40000, '\0');
    EXPECT_FALSE((*ds)->getBodyStream(c.info).ok());
    EXPECT_FALSE((*ds)->getBodyStream(c.info, std::span<char>(block.data(), block.size())).ok());
  }
  if (ran == 0) GTEST_SKIP() << GetParam().name << "'s fake cannot cut bodies or ignore Range";
}

TEST_P(SourceContract, MissingAndForbiddenObjectsFail) {
  auto missing = Open("no/such.bin", 10);
  EXPECT_FALSE(missing.ok());

  fake_->Put("secret.bin", Object("0123456789"));
  if (!fake_->Supports(FakeFault::kForbidden)) GTEST_SKIP() << "no forbidden fault";
  fake_->SetFault(FakeFault::kForbidden);
  auto forbidden = Open("secret.bin", 10);
  EXPECT_FALSE(forbidden.ok());
}

TEST_P(SourceContract, ArchivedObjectsAreReadOnlyWithinTheirRestoreWindow) {
  std::optional<FakeObject> frozen = fake_->ArchivedObject(false);
  if (!frozen) GTEST_SKIP() << GetParam().name << " has no archive class";
  frozen->content = "cold bytes";
  fake_->Put("frozen.bin", *frozen);
  EXPECT_FALSE(Open("frozen.bin", 10).ok());

  std::optional<FakeObject> restored = fake_->ArchivedObject(true);
  ASSERT_TRUE(restored.has_value());
  restored->content = "warm bytes";
  fake_->Put("restored.bin", *restored);
  auto ds = Open("restored.bin", 10);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  Result<qmx::Body> body = (*ds)->getBodyStream({"", 0, 0, 0, 10});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(BodyBytes(*body), "warm bytes");
}

TEST_P(SourceContract, SourceAclIsReadOnlyWhenAsked) {
  fake_->Put("pub.bin", Object("public", true));
  fake_->Put("priv.bin", Object("privat"));

  // Any destination ACL but "SAME_AS_SOURCE" leaves the choice empty.
  auto plain = Open("pub.bin", 6);
  ASSERT_TRUE(plain.ok()) << plain.status().ToString();
  EXPECT_EQ((*plain)->getMeta().args.CannedAcl, "");

  std::optional<std::pair<std::string, std::string>> want = fake_->AclResults();
  for (const auto& [key, expected] :
       {std::pair<std::string, std::string>{"pub.bin", want ? want->first : ""},
        std::pair<std::string, std::string>{"priv.bin", want ? want->second : ""}}) {
    SCOPED_TRACE(key);
    task_ = fake_->Task(key, 6);
    fake_->SameAclTask(task_);
    auto ds = newDataSource(task_, 8);
    ASSERT_TRUE(ds.ok()) << ds.status().ToString();
    EXPECT_EQ((*ds)->getMeta().args.CannedAcl, expected);
  }
}

// An object overwritten by another of the same size after the adapter read
// its metadata: every later read fails with the change text rather than
// return bytes of the new version. Where the provider has a conditional
// read, the part reads carry it (the store then refuses with 412, or the
// URL server answers the whole new object to If-Range); elsewhere the
// answer's validators give the change away.
TEST_P(SourceContract, ReadsArePinnedToTheCheckedVersion) {
  const Provider& p = GetParam();
  const std::string v1 = Pattern(30000, 'a');
  FakeObject first = Object(v1);
  fake_->Put("pinned.bin", first);
  auto ds = Open("pinned.bin", 30000);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  const SourceVersion& version = (*ds)->version();
  EXPECT_FALSE(version.etag.empty() && version.lastModified.empty());

  const TavUploadInfo part{"u", 2, 10000, 19999, 10000};
  Result<qmx::Body> same = (*ds)->getBodyStream(part);
  ASSERT_TRUE(same.ok()) << same.status().ToString();
  EXPECT_EQ(BodyBytes(*same), v1.substr(10000, 10000));
  if (!p.pin.empty()) {
    std::string sent;
    for (const fl::testing::FakeRequest& r : fake_->Requests()) {
      if (r.method == "GET" && r.headers.count("Range") > 0 && r.headers.count(p.pin) > 0) {
        sent = r.headers.find(p.pin)->second;
      }
    }
    EXPECT_EQ(sent,
              p.pin == "If-Match" || !version.etag.empty() ? version.etag : version.lastModified);
  }

  FakeObject second = Object(Pattern(30000, 'z'));
  second.last_modified = first.last_modified + 60;
  fake_->Put("pinned.bin", second);
  for (const TavUploadInfo& info : {part, TavUploadInfo{"", 0, 0, 0, 30000}}) {
    SCOPED_TRACE(info.uploadId.empty() ? "whole read" : "part read");
    Result<qmx::Body> got = (*ds)->getBodyStream(info);
    ASSERT_FALSE(got.ok()) << "read " << BodyBytes(*got).substr(0, 8);
    EXPECT_TRUE(IsSourceChanged(got.status())) << got.status().ToString();
    EXPECT_TRUE(got.status().message().starts_with(kSourceChangedText)) << got.status().ToString();
    if (p.pin == "If-Match") {
      EXPECT_NE(got.status().message().find("PreconditionFailed"), std::string::npos)
          << got.status().ToString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSources, SourceContract, ::testing::ValuesIn(Providers()),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace fl::mig_worker
