// The migration task built by NewTask end to end over real sockets: the URL
// source (http-source-sim, through the worker's plain HTTP client) into the
// store simulator, single PUT and multipart, and the source faults that must
// never produce a wrong object: a server that ignores Range, a body cut
// short. A URL of unknown length streamed in blocks, whole or cut. Also the
// URL-source rule of the result check (the object only has to exist) under
// KEEP_NEWER.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/transfer_codes.h"
#include "mig_worker/configure.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/source_servers_testutil.h"
#include "qmx/core/body.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::mig_worker {
namespace {

namespace api = qmx::tav::api;
using common::TaskInfo;

constexpr char kBucket[] = "http-dst";

class MigrationTaskHttpTest : public ::testing::Test {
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
    src_ = new fl::testing::HttpSourceSim();
  }
  static void TearDownTestSuite() {
    delete dst_;
    delete src_;
    dst_ = nullptr;
    src_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(dst_->ok()) << dst_->error();
    ASSERT_TRUE(src_->ok()) << src_->error();
    ASSERT_TRUE(dst_->Reset());
  }

  static TaskInfo Info(const std::string& url, const std::string& object, int64_t size,
                       int32_t strategy = common::FORCE_OVERWRITE) {
    TaskInfo t;
    t.SrcType = common::MIGRATE_FROM_HTTP_TO_TAV;
    t.SrcObjectUrl = url;
    t.SrcObjectName = object;
    t.DstAk = dst_->ak();
    t.DstSk = dst_->sk();
    t.DstEndpoint = dst_->endpoint();
    t.DstBucketName = kBucket;
    t.DstObjectName = object;
    t.DstStorageClass = "STANDARD";
    t.Strategy = strategy;
    t.ObjectSize = size;
    return t;
  }

  static TaskSettings Settings(int64_t block) {
    TaskSettings s = TaskSettings::FromProcessGlobals();
    s.BlockSize = block;
    return s;
  }

  static fl::testing::TavSim* dst_;
  static fl::testing::HttpSourceSim* src_;
};
fl::testing::TavSim* MigrationTaskHttpTest::dst_ = nullptr;
fl::testing::HttpSourceSim* MigrationTaskHttpTest::src_ = nullptr;

TEST_F(MigrationTaskHttpTest, CopiesByteForByteSingleAndMultipart) {
  struct Case {
    int64_t size, block;
    int64_t parts;  // 0: single PUT
  } cases[] = {{100000, 1 << 20, 0}, {(3 << 20) + 5, 1 << 20, 4}, {1 << 20, 1 << 19, 2}};
  for (const Case& c : cases) {
    const std::string name = "obj-" + std::to_string(c.size);
    TaskInfo info = Info(src_->Url(c.size, name), name, c.size);
    auto task = NewTask(info, 11, Settings(c.block));
    ASSERT_TRUE(task.ok()) << task.status().ToString();
    TaskResult r = (*task)->Run();
    ASSERT_EQ(r.Code, TAV_OK) << name << ": " << r.Err.ToString();
    auto stored = dst_->ObjectBody(kBucket, name);
    ASSERT_TRUE(stored.has_value()) << name;
    EXPECT_TRUE(*stored == fl::testing::HttpSourceSim::Content(c.size, name)) << name;
    EXPECT_EQ(dst_->Object(kBucket, name).value("parts", -1), c.parts) << name;
  }
  EXPECT_TRUE(dst_->State()["uploads"].empty());
}

TEST_F(MigrationTaskHttpTest, BadSourceBodiesNeverBecomeTheObject) {
  struct Case {
    std::string mode;
    int64_t size, block;
    WorkerErrorCodeType code;
  } cases[] = {
      {"ignore-range", 3 << 19, 1 << 19, TAV_MULTIPART_UPLOAD_ERROR},
      {"truncate", 3 << 19, 1 << 19, TAV_MULTIPART_UPLOAD_ERROR},
      {"wrong-range", 3 << 19, 1 << 19, TAV_MULTIPART_UPLOAD_ERROR},
      {"long", 3 << 19, 1 << 19, TAV_MULTIPART_UPLOAD_ERROR},
      {"truncate", 1000, 1 << 19, GET_OBJECT_ERROR},
  };
  for (const Case& c : cases) {
    const std::string name = "bad-" + c.mode + "-" + std::to_string(c.size);
    TaskInfo info = Info(src_->Url(c.size, name, "mode=" + c.mode), name, c.size);
    auto task = NewTask(info, 12, Settings(c.block));
    ASSERT_TRUE(task.ok()) << task.status().ToString();
    TaskResult r = (*task)->Run();
    EXPECT_EQ(r.Code, c.code) << name << ": " << r.Err.ToString();
    EXPECT_EQ(r.Err.ToString(), "migration task timeout") << name;
    EXPECT_TRUE(dst_->Object(kBucket, name).is_null()) << name;
  }
  // Every begun upload was aborted.
  EXPECT_TRUE(dst_->State()["uploads"].empty());
}

TEST_F(MigrationTaskHttpTest, KeepNewerKeepsANewerDestinationOfAnySize) {
  // The source's Last-Modified is in 2022; the destination is written now.
  const std::string name = "kept";
  auto body = qmx::NewBodyFromString("destination bytes");
  ASSERT_TRUE(body.ok());
  auto client = qmx::tav::NewClientWithConfig({dst_->ak(), dst_->sk(), dst_->endpoint(), true});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(api::PutObject(**client, kBucket, name, &*body, nullptr).ok());

  TaskInfo info = Info(src_->Url(5000, name), name, 5000, common::KEEP_NEWER);
  auto task = NewTask(info, 13, Settings(1 << 20));
  ASSERT_TRUE(task.ok()) << task.status().ToString();
  TaskResult r = (*task)->Run();
  EXPECT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  EXPECT_EQ(dst_->ObjectBody(kBucket, name).value_or(""), "destination bytes");
}

// A URL answering without Content-Length is streamed one block at a time:
// a body within one block is one PUT, a longer one a multipart upload of
// block-size parts and a shorter last part, and the object's length is
// what was read.
TEST_F(MigrationTaskHttpTest, SourcesOfUnknownLengthAreStreamedInBlocks) {
  constexpr int64_t kBlock = 1 << 18;
  struct Case {
    int64_t size;
    std::vector<int64_t> parts;  // part sizes in order; empty: single PUT
  } cases[] = {
      {0, {}},
      {1000, {}},
      {kBlock, {}},  // exactly one block: the read ahead finds the end
      {2 * kBlock, {kBlock, kBlock}},
      {3 * kBlock + 5, {kBlock, kBlock, kBlock, 5}},
      {kBlock + 1, {kBlock, 1}},
  };
  for (const Case& c : cases) {
    const std::string name = "chunked-" + std::to_string(c.size);
    TaskInfo info = Info(src_->Url(c.size, name, "chunked=1"), name, 0);
    TaskSettings settings = Settings(kBlock);
    // The stream's memory: one block at a time out of a pool of four.
    settings.PartBuffers =
        std::shared_ptr<BufferPool>(BufferPool::Create(kBlock, 4 * kBlock).value());
    ASSERT_TRUE(dst_->ClearRequests());
    auto task = NewTask(info, 14, settings);
    ASSERT_TRUE(task.ok()) << task.status().ToString();
    ASSERT_EQ(info.ObjectSize, -1) << name << ": the source declared a length";
    TaskResult r = (*task)->Run();
    ASSERT_EQ(r.Code, TAV_OK) << name << ": " << r.Err.ToString();
    auto stored = dst_->ObjectBody(kBucket, name);
    ASSERT_TRUE(stored.has_value()) << name;
    EXPECT_EQ(static_cast<int64_t>(stored->size()), c.size) << name;
    EXPECT_TRUE(*stored == fl::testing::HttpSourceSim::Content(c.size, name)) << name;
    EXPECT_EQ(dst_->Object(kBucket, name).value("parts", -1), static_cast<int64_t>(c.parts.size()))
        << name;
    std::vector<int64_t> sent;
    for (const auto& req : dst_->Requests()) {
      if (req.value("method", "") == "PUT" && req.dump().find("partNumber") != std::string::npos) {
        sent.push_back(std::stoll(req["headers"].value("content-length", "-1")));
      }
    }
    EXPECT_EQ(sent, c.parts) << name;
    EXPECT_LE(settings.PartBuffers->allocated_blocks(), 1u) << name;
    EXPECT_EQ(settings.PartBuffers->blocks_in_use(), 0u) << name;
  }
  EXPECT_TRUE(dst_->State()["uploads"].empty());
}

TEST_F(MigrationTaskHttpTest, AStreamThatBreaksStoresNothing) {
  constexpr int64_t kBlock = 1 << 18;
  // The body is cut after half its length: within the first block (the
  // single PUT never starts) and in the third block (two parts are up).
  for (int64_t size : {int64_t{1000}, 5 * kBlock}) {
    const std::string name = "chunked-cut-" + std::to_string(size);
    TaskInfo info = Info(src_->Url(size, name, "mode=truncate&chunked=1"), name, 0);
    ASSERT_TRUE(dst_->ClearRequests());
    auto task = NewTask(info, 15, Settings(kBlock));
    ASSERT_TRUE(task.ok()) << task.status().ToString();
    TaskResult r = (*task)->Run();
    EXPECT_EQ(r.Code, GET_OBJECT_ERROR) << name << ": " << r.Err.ToString();
    EXPECT_THAT(r.Err.ToString(), ::testing::HasSubstr("source read failed after")) << name;
    EXPECT_TRUE(dst_->Object(kBucket, name).is_null()) << name;
    int aborts = 0;
    for (const auto& req : dst_->Requests()) aborts += req.value("method", "") == "DELETE";
    // Each attempt aborts the upload it began (MaxRetry is 2).
    EXPECT_EQ(aborts, size > kBlock ? 2 : 0) << name;
  }
  EXPECT_TRUE(dst_->State()["uploads"].empty());
}

}  // namespace
}  // namespace fl::mig_worker
