// A source object overwritten in the middle of a multipart copy by another
// object of the same size, end to end over real sockets: the S3 fake (which
// honours If-Match and checks every signature) replaces the object after the
// first part was read, and the task copies into the store simulator. The
// two versions must never meet in one destination object: the attempt fails
// with "source object changed during the copy" and completes nothing; the
// next attempt reads the source's metadata again and copies the new version
// whole in an upload of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/transfer_codes.h"
#include "mig_worker/configure.h"
#include "mig_worker/fakes/s3_fake.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/process_globals.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::mig_worker {
namespace {

using common::TaskInfo;
using fl::testing::FakeObject;

constexpr char kBucket[] = "source-change-dst";
constexpr int64_t kBlock = 1 << 20;

class SourceChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qmx::http::InitClient(/*redirect_disabled=*/true);
    Configure cfg;
    cfg.Worker.MaxConcurrency = 2;
    cfg.Migration.MultiMaxConcurrency = 1;
    cfg.Migration.BlockSize = kBlock;
    cfg.Http.ConnectTimeout = 2000;
    StaticVarInit(cfg);
    dst_ = new fl::testing::TavSim();
  }
  static void TearDownTestSuite() {
    delete dst_;
    dst_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(dst_->ok()) << dst_->error();
    ASSERT_TRUE(dst_->Reset());
    ASSERT_EQ(fake_.Start(), "");
  }

  // The task for `key` at the fake, into the simulator. One part runner, so
  // the parts are read in part-number order.
  Result<std::unique_ptr<Task>> NewCopy(const std::string& key, int64_t size, int64_t attempts) {
    TaskInfo t = fake_.Task(key, size);
    t.DstAk = dst_->ak();
    t.DstSk = dst_->sk();
    t.DstEndpoint = dst_->endpoint();
    t.DstBucketName = kBucket;
    t.DstStorageClass = "STANDARD";
    t.Strategy = common::FORCE_OVERWRITE;
    TaskSettings s;
    s.BlockSize = kBlock;
    s.MultiMaxConcurrency = 1;
    s.MaxRetry = attempts;
    return NewTask(t, 31, s);
  }

  // `key` holds `v1`; after its first part read it becomes `v2` (written a
  // minute later).
  void OverwriteAfterFirstRead(const std::string& key, const std::string& v1,
                               const std::string& v2) {
    FakeObject first = fl::testing::Object(v1);
    fake_.Put(key, first);
    FakeObject second = fl::testing::Object(v2);
    second.last_modified = first.last_modified + 60;
    fake_.server().ReplaceAfterReads("src-bucket", key, second, 1);
  }

  int Heads() const {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.method == "HEAD";
    return n;
  }

  static std::string Data(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 4093 + seed);
    return s;
  }

  static fl::testing::TavSim* dst_;
  fl::testing::S3Fake fake_{/*virtual_hosted=*/false};
};
fl::testing::TavSim* SourceChangeTest::dst_ = nullptr;

TEST_F(SourceChangeTest, TheTransferFailsAndItsNextRunCopiesTheNewVersionWhole) {
  const std::string v1 = Data(3 * kBlock + 5, 1);
  const std::string v2 = Data(v1.size(), 2);
  const int64_t size = static_cast<int64_t>(v1.size());
  OverwriteAfterFirstRead("big.bin", v1, v2);

  auto task = NewCopy("big.bin", size, 1);
  ASSERT_TRUE(task.ok()) << task.status().ToString();
  TaskResult r = (*task)->Run();
  EXPECT_EQ(r.Code, GET_OBJECT_ERROR);
  EXPECT_EQ(r.Err.message(), "source object changed during the copy");
  // Nothing was completed: no object, and the begun upload was aborted.
  EXPECT_FALSE(dst_->ObjectBody(kBucket, "big.bin").has_value());
  EXPECT_TRUE(dst_->State()["uploads"].empty()) << dst_->State().dump();

  // The transfer is handed out again: a new run reads the new version.
  auto again = NewCopy("big.bin", size, 1);
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  TaskResult r2 = (*again)->Run();
  ASSERT_EQ(r2.Code, TAV_OK) << r2.Err.ToString();
  std::optional<std::string> stored = dst_->ObjectBody(kBucket, "big.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == v2);
}

TEST_F(SourceChangeTest, TheNextAttemptOfTheRunDropsTheUploadOfTheOldVersion) {
  const std::string v1 = Data(3 * kBlock + 5, 3);
  const std::string v2 = Data(v1.size(), 4);
  OverwriteAfterFirstRead("big.bin", v1, v2);

  auto task = NewCopy("big.bin", static_cast<int64_t>(v1.size()), 2);
  ASSERT_TRUE(task.ok()) << task.status().ToString();
  TaskResult r = (*task)->Run();
  ASSERT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  std::optional<std::string> stored = dst_->ObjectBody(kBucket, "big.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == v2);  // not part 1 of v1 joined to parts 2-4 of v2
  nlohmann::json obj = dst_->Object(kBucket, "big.bin");
  EXPECT_EQ(obj.value("parts", -1), 4) << obj.dump();
  EXPECT_TRUE(dst_->State()["uploads"].empty()) << dst_->State().dump();
  EXPECT_EQ(Heads(), 2);  // the second attempt read the metadata again
}

}  // namespace
}  // namespace fl::mig_worker
