// The migration task built by NewTask end to end over real sockets, from
// the OSS and COS fake buckets (which check every signature) into the store
// simulator: multipart copies of several parts, read range by range on
// several threads, with the source class and ACL carried as the task asks.
// The transfers run through the worker's task steps. The COS task is given
// the region endpoint as users configure it; completing the record puts the
// bucket name into it before the adapter is built.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/transfer_codes.h"
#include "mig_worker/configure.h"
#include "mig_worker/fakes/cos_fake.h"
#include "mig_worker/fakes/oss_fake.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/migration_worker.h"
#include "mig_worker/process_globals.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::mig_worker {
namespace {

using common::TaskInfo;
using fl::testing::FakeObject;

constexpr char kBucket[] = "oss-cos-dst";

class MigrationTaskOssCosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qmx::http::InitClient(/*redirect_disabled=*/true);
    Configure cfg;
    cfg.Worker.MaxConcurrency = 4;
    cfg.Worker.MaxRetry = 2;
    cfg.Migration.MultiMaxConcurrency = 3;
    cfg.Migration.BlockSize = 1 << 20;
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
  }

  static void Destination(TaskInfo& t, const std::string& name, int64_t size) {
    t.DstAk = dst_->ak();
    t.DstSk = dst_->sk();
    t.DstEndpoint = dst_->endpoint();
    t.DstBucketName = kBucket;
    t.DstObjectName = name;
    t.DstStorageClass = "SAME_AS_SOURCE";
    t.DstAcl = "SAME_AS_SOURCE";
    t.Strategy = common::FORCE_OVERWRITE;
    t.ObjectSize = size;
  }

  // Runs `info` through the worker's own task steps (completing the record,
  // then NewTask with the process-wide 1 MiB parts and part buffers) and
  // checks the stored object.
  static void CopyAndCheck(TaskInfo info, const std::string& data, int64_t parts,
                           const std::string& storage_class, const std::string& acl) {
    TaskSteps steps = DefaultTaskSteps();
    steps.complete(info);
    auto run = steps.build(info, 21);
    ASSERT_TRUE(run.ok()) << run.status().ToString();
    TaskResult r = (*run)->Run();
    ASSERT_EQ(r.Code, TAV_OK) << r.Err.ToString();
    auto stored = dst_->ObjectBody(kBucket, info.DstObjectName);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == data);
    nlohmann::json obj = dst_->Object(kBucket, info.DstObjectName);
    EXPECT_EQ(obj.value("parts", -1), parts) << obj.dump();
    EXPECT_EQ(obj["headers"].value("storageClass", ""), storage_class) << obj.dump();
    EXPECT_EQ(obj["headers"].value("acl", ""), acl) << obj.dump();
    EXPECT_TRUE(dst_->State()["uploads"].empty());
  }

  static std::string Data(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 4093);
    return s;
  }

  static fl::testing::TavSim* dst_;
};
fl::testing::TavSim* MigrationTaskOssCosTest::dst_ = nullptr;

// Counts the ranged GETs a fake received.
template <typename Server>
int RangedReads(const Server& server) {
  int n = 0;
  for (const auto& r : server.Requests()) n += r.method == "GET" && r.headers.count("Range") > 0;
  return n;
}

TEST_F(MigrationTaskOssCosTest, MultipartCopyFromOss) {
  fl::testing::OssFake fake;
  ASSERT_EQ(fake.Start(), "");
  const std::string data = Data((3 << 20) + 17);
  FakeObject o = fl::testing::Object(data, /*public_read=*/true);
  o.storage_class = "IA";
  fake.Put("photos/2024/cat one.bin", o);
  TaskInfo info = fake.Task("photos/2024/cat one.bin", 0);
  Destination(info, "from-oss.bin", static_cast<int64_t>(data.size()));
  CopyAndCheck(info, data, 4, "STANDARD_IA", "public-read");
  EXPECT_EQ(RangedReads(fake.server()), 4);
}

TEST_F(MigrationTaskOssCosTest, MultipartCopyFromCosWithTheRegionEndpoint) {
  fl::testing::CosFake fake;
  ASSERT_EQ(fake.Start(), "");
  const std::string data = Data((2 << 20) + 1);
  FakeObject o = fl::testing::Object(data);
  o.storage_class = "ARCHIVE";
  o.restore = "ongoing-request=\"false\", expiry-date=\"" +
              FormatRfc1123Gmt(static_cast<int64_t>(std::time(nullptr)) + 86400) + "\"";
  fake.Put("docs/a b+c%d~ü.txt", o);
  TaskInfo info = fake.Task("docs/a b+c%d~ü.txt", 0);
  info.SrcEndpoint = fake.RegionEndpoint();  // "http://cos.localhost:PORT"
  Destination(info, "from-cos.bin", static_cast<int64_t>(data.size()));
  TaskInfo completed = info;
  completeTaskInfo(completed);
  EXPECT_EQ(completed.SrcEndpoint, fake.BucketUrl());
  CopyAndCheck(info, data, 3, "COLD", "private");
  EXPECT_EQ(RangedReads(fake.server()), 3);
}

}  // namespace
}  // namespace fl::mig_worker
