// The S3 source against a real S3 server implementation (s3rver, see
// s3rver_testutil.h): the client's requests (path style to a loopback
// endpoint, HEAD/GET/Range, XML errors, the ACL document) as s3rver answers
// them, and worker processes copying objects, small and multipart, from
// s3rver buckets into the store simulator. s3rver does not check SigV4
// signatures; the S3 fake of the unit tests does.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/e2e_testutil.h"
#include "e2e/s3rver_testutil.h"
#include "mig_worker/s3_data_source.h"

namespace fl::testing {
namespace {

using namespace std::chrono_literals;
using common::TransferTask;
using TaskPtr = std::shared_ptr<TransferTask>;

// Fails unless only node is missing, then skips with the reason.
#define S3RVER_OR_SKIP(s)                              \
  do {                                                 \
    if (!(s).ok()) {                                   \
      if ((s).skippable()) GTEST_SKIP() << (s).error(); \
      FAIL() << (s).error();                           \
    }                                                  \
  } while (0)

TEST(S3rverProtocolTest, HeadGetRangeErrorsAndAcl) {
  S3rver s3({"src-bucket"});
  S3RVER_OR_SKIP(s3);
  const std::string data = HttpSourceSim::Content(100000, "p");
  ASSERT_EQ(s3.Put("src-bucket", "dir/a b+c.bin", data,
                   {{"Cache-Control", "max-age=5"},
                    {"Content-Type", "text/x-test"},
                    {"x-amz-meta-color", "blue"},
                    {"x-amz-storage-class", "STANDARD_IA"}}),
            "");
  auto client = mig_worker::S3Client::New({S3rver::kKey, S3rver::kKey, "us-east-1", s3.endpoint()});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->UsesPathStyle("src-bucket"));

  auto head = (*client)->HeadObject("src-bucket", "dir/a b+c.bin");
  ASSERT_TRUE(head.ok()) << head.status().ToString();
  EXPECT_EQ(head->content_length, 100000);
  EXPECT_EQ(head->cache_control, "max-age=5");
  EXPECT_EQ(head->content_type, "text/x-test");
  EXPECT_EQ(head->storage_class, "STANDARD_IA");
  EXPECT_FALSE(head->last_modified.empty());
  ASSERT_EQ(head->user_meta.size(), 1u);
  EXPECT_EQ(head->user_meta[0].second, "blue");

  auto ranged = (*client)->GetObject("src-bucket", "dir/a b+c.bin", "bytes=1000-1999");
  ASSERT_TRUE(ranged.ok()) << ranged.status().ToString();
  EXPECT_EQ(ranged->content_length, 1000);
  auto bytes = qmx::http::ReadAll(*ranged->body);
  ranged->body->Close();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, data.substr(1000, 1000));

  auto missing = (*client)->GetObject("src-bucket", "nope", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), "NoSuchKey");
  EXPECT_TRUE(missing.status().IsCode(ErrorCode::kNotFound));
  auto no_bucket = (*client)->HeadObject("other-bucket", "x");
  ASSERT_FALSE(no_bucket.ok());
  EXPECT_EQ(no_bucket.status().http_status(), 404);

  // s3rver's ACL document is a stub with its owner's grant only: private.
  auto acl = (*client)->GetObjectAcl("src-bucket", "dir/a b+c.bin");
  ASSERT_TRUE(acl.ok()) << acl.status().ToString();
  EXPECT_EQ(mig_worker::S3CannedAclOf(*acl), "private");
  EXPECT_EQ(acl->owner_display_name, "S3rver");
}

// An S3 transfer from s3rver: the harness's skeleton with S3 source fields
// and encrypted source keys.
TaskPtr S3Transfer(E2E& e, const S3rver& s3, const std::string& key, const std::string& dst,
                   int64_t size) {
  TaskPtr t = e.Base(dst, size);
  t->SrcType = common::MIGRATE_FROM_S3_TO_TAV;
  t->SrcEndpoint = s3.endpoint();
  t->SrcRegion = "us-east-1";
  t->SrcBucketName = "src-bucket";
  t->SrcObjectName = key;
  t->SrcStorageClass = "STANDARD";
  t->SrcAkEncrypt = e.rsa().Encrypt(S3rver::kKey);
  t->SrcSkEncrypt = e.rsa().Encrypt(S3rver::kKey);
  return t;
}

TEST(S3SourceE2ETest, CopiesSmallAndMultipartObjectsFromS3rver) {
  S3rver s3({"src-bucket"});
  S3RVER_OR_SKIP(s3);
  E2E e;
  if (!e.error().empty()) GTEST_SKIP() << e.error();
  const std::string small = HttpSourceSim::Content(300 << 10, "s3-small");
  const std::string multi = HttpSourceSim::Content((3 << 20) + 12345, "s3-multi");
  ASSERT_EQ(s3.Put("src-bucket", "small.bin", small), "");
  ASSERT_EQ(s3.Put("src-bucket", "dir/multi part+key.bin", multi), "");

  TaskPtr t_small = e.Add(S3Transfer(e, s3, "small.bin", "s3-small", 300 << 10));
  TaskPtr t_multi = S3Transfer(e, s3, "dir/multi part+key.bin", "s3-multi", (3 << 20) + 12345);
  t_multi->DstAcl = "SAME_AS_SOURCE";
  t_multi = e.Add(t_multi);
  TaskPtr missing = S3Transfer(e, s3, "absent.bin", "s3-absent", 10);
  missing->MaxRetryTime = 0;
  missing = e.Add(missing);

  WorkerSettings ws;
  ws.BlockSize = 1 << 20;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(e.WaitDone({t_small, t_multi, missing})) << w->Log();

  for (const auto& [t, want] : {std::pair<TaskPtr, std::string>{t_small, small},
                                std::pair<TaskPtr, std::string>{t_multi, multi}}) {
    SCOPED_TRACE(t->DstObjectName);
    EXPECT_EQ(e.tm().ReadTransferState(*t).ErrorInfo, "");
    EXPECT_EQ(Md5Hex(e.Dst(t->DstObjectName)), Md5Hex(want));
  }
  auto stored = e.tav().Object(E2E::kBucket, "s3-multi");
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored.value("parts", 0), 4) << stored.dump();

  const std::string err = e.tm().ReadTransferState(*missing).ErrorInfo;
  EXPECT_NE(err.find("Not Found"), std::string::npos) << err;
  EXPECT_EQ(e.Dst("s3-absent"), "<missing>");
  EXPECT_EQ(e.OpenUploads(), 0u);
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
  // Request signatures never reach the log.
  EXPECT_EQ(w->Log().find("Signature="), std::string::npos);
}

// User and system CPU seconds of process `pid` so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Throughput figure, not a test: run by scripts/bench-s3-source. One object
// of FL_BENCH_S3_MIB MiB (default 1024) from s3rver through one worker into
// the store simulator (bodies discarded): MB/s, and the CPU seconds the
// worker and s3rver spent.
TEST(S3SourceE2EBench, DISABLED_OneLargeObject) {
  S3rver s3({"src-bucket"});
  S3RVER_OR_SKIP(s3);
  E2E e({"--discard-bodies"});
  if (!e.error().empty()) GTEST_SKIP() << e.error();
  const char* mib_env = std::getenv("FL_BENCH_S3_MIB");
  const int64_t size = int64_t{mib_env != nullptr ? std::atoi(mib_env) : 1024} << 20;
  const auto put_start = std::chrono::steady_clock::now();
  ASSERT_EQ(s3.Put("src-bucket", "big.bin", size,
                   [](int64_t off, char* buf, size_t n) {
                     for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((off + i) * 31 >> 3);
                   }),
            "");
  const double put_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - put_start).count();
  TaskPtr t = e.Add(S3Transfer(e, s3, "big.bin", "big", size));
  WorkerSettings ws;
  ws.BlockSize = 8 << 20;
  ws.MultiMaxConcurrency = 4;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  const double worker_cpu0 = CpuSeconds(w->pid()), s3_cpu0 = CpuSeconds(s3.pid());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.WaitDone({t}, 900s)) << w->Log();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double worker_cpu = CpuSeconds(w->pid()) - worker_cpu0;
  const double s3_cpu = CpuSeconds(s3.pid()) - s3_cpu0;
  EXPECT_EQ(e.tm().ReadTransferState(*t).ErrorInfo, "");
  std::printf("s3rver PUT of %lld MiB: %.1f s\n", static_cast<long long>(size >> 20), put_secs);
  std::printf("%lld MiB from s3rver through one worker: %.1f s = %.1f MB/s; CPU: worker %.1f s "
              "(%.0f%% of one core), s3rver %.1f s\n",
              static_cast<long long>(size >> 20), secs, size / secs / 1e6, worker_cpu,
              100 * worker_cpu / secs, s3_cpu);
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
}

}  // namespace
}  // namespace fl::testing
