// The object migration task against the store simulator over loopback: the
// three strategies, the folder object, the size and storage-class rules, the
// single-PUT / multipart boundary, retry behaviour for service refusals and
// connection failures, parts failing and being uploaded again under the same
// upload id, a refused completion followed by the abort, and the part limit.
//
// The source is an in-memory adapter over real bytes (it follows the
// adapter contract: exact lengths, reads straight into the caller's block);
// the destination is always the real simulator, whose stored bytes and MD5s
// are compared with the source.
#include "mig_worker/migration_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/transfer_codes.h"
#include "mig_worker/data_source.h"
#include "qmx/core/body.h"
#include "qmx/core/retry.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/tav_sim_testutil.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {
namespace {

namespace api = qmx::tav::api;
using common::FORCE_OVERWRITE;
using common::KEEP_DESTINATION;
using common::KEEP_NEWER;
using common::TaskInfo;

// Bucket used by the helpers and tests below. The simulator is reset before each test, so tests
// may reuse short keys such as "n" or "big" in it.
constexpr char kBucket[] = "dst-bucket";

// Builds n reproducible bytes with a xorshift generator: the same seed and length give the same
// string on every run, so a test can call it again instead of keeping the data, as `Pattern(50)`
// does twice for "k2". The seed must not be zero, because shifts and XORs of zero stay zero and
// every byte would be equal.
std::string Pattern(size_t n, uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps just the low 8 bits of the 32-bit state, so all byte values can occur, zero and
    // newline included. Content compared later is binary, not text.
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A source adapter over bytes in memory. Reads obey the contract (exactly
// contentLength bytes, into `dest` when given); the test can make chosen
// part reads fail, watch every read, and see how many run at once.
class MemorySource final : public DataSource {
 public:
  // The source owns its bytes and never changes them, so concurrent part reads can slice
  // `content_` without taking the lock.
  explicit MemorySource(std::string content) : content_(std::move(content)) {}

  std::string getLastModified() const override { return lastModified; }
  // Describes the object from the bytes really held, so a task created with another `ObjectSize`
  // sees a mismatch. SizeMismatchStopsAfterOneAttempt uses this with 10 bytes held and 11
  // declared.
  SourceMeta getMeta() const override {
    SourceMeta m;
    // Deliberately unlike `args.StorageClass`. With `sourceClass` "COLD" this field is
    // "label-COLD", so code that took the destination class from the wrong field would show up in
    // StorageClassRules, both in the stored class and in the error text.
    m.storageClass = "label-" + sourceClass;
    m.args.ContentLength = static_cast<int64_t>(content_.size());
    m.args.StorageClass = sourceClass;
    m.args.ContentType = "application/x-test";
    // Read back from the simulator in BlockSizeIsTheLastSinglePut, which shows that user metadata
    // also travels with a multipart upload.
    m.args.UserMeta = {{"origin", "memory"}};
    return m;
  }

  // Settings; set before the task runs.
  std::string lastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  std::string sourceClass = "STANDARD";
  std::function<void(const TavUploadInfo&)> onRead;  // called at the start of every read
  std::chrono::milliseconds readDelay{0};

  // Part `n` fails its next `times` reads.
  void FailPart(int64_t n, int times) FL_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Sets the count rather than adding to it. Each refused read takes one off, so `FailPart(2,
    // 1)` refuses the first read of part 2 and lets the next one through, while a count far above
    // the number of attempts means the part never succeeds.
    failParts_[n] = times;
  }
  // Every read fails from now on.
  void FailAll() FL_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // There is no way to switch this off again; a test that needs reads to recover uses `FailPart`
    // with a small count.
    failAll_ = true;
  }
  // Returns a copy made under the lock, so the caller can sort or index it while part threads may
  // still be adding records. Refused reads are in the list too, which lets its size stand for the
  // number of attempts.
  std::vector<TavUploadInfo> Reads() const FL_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return reads_;
  }
  // Highest number of reads that were inside `readBody` at the same moment since this source was
  // made. It never goes down, so use a new source for each run that is measured.
  int MaxInFlight() const { return maxInFlight_.load(); }

 protected:
  // Serves one read in a fixed order: count it as in flight, run the hook and the delay, record
  // it, decide whether to refuse it, then deliver the bytes. It is const and may run on several
  // threads at once, which is why the bookkeeping members are mutable and either atomic or guarded
  // by `mu_`.
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override {
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends either
    // when this value is stored or when another thread has stored one at least as high. With now =
    // 3 and seen = 1 it stores 3; if another thread got 4 in first, `seen` becomes 4 and nothing
    // is written.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // Takes the read off the in-flight count on every way out: success, the refusal below, and an
    // exception thrown by `onRead`. A plain decrement at the end would miss the last two and
    // inflate `MaxInFlight`.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inFlight_};
    // Called before `mu_` is taken, so a hook may talk to the simulator, or even call `Reads`,
    // without deadlock. It can run on several part threads at once, so hooks guard their own
    // state. If it throws, the read is not recorded.
    if (onRead) onRead(info);
    // Slept outside the lock, since holding `mu_` here would line the reads up one after another
    // and hide the overlap that the concurrency tests measure.
    if (readDelay.count() > 0) std::this_thread::sleep_for(readDelay);
    {
      MutexLock l(mu_);
      // Recorded before the refusal is decided, so failed reads count as well. The tests rely on
      // this when they expect three reads from three failing attempts.
      reads_.push_back(info);
      auto it = failParts_.find(info.partNumber);
      if (failAll_ || (it != failParts_.end() && it->second > 0)) {
        // Uses up one planned failure. The entry stays in the map at zero, and the `> 0` test
        // above then lets the part through.
        if (it != failParts_.end()) --it->second;
        return Status::Error(ErrorCode::kUnavailable, "source read refused by the test");
      }
    }
    std::string_view slice = content_;
    // An empty upload id marks a single PUT, which gets the whole content. A part gets its range
    // instead: with blocks of 4096 and 4097 bytes of content, part 2 has start 4096 and length 1,
    // so the slice is the last byte.
    if (!info.uploadId.empty()) {
      slice = slice.substr(static_cast<size_t>(info.rangeStart),
                           static_cast<size_t>(info.contentLength));
    }
    // The slice points into `content_`, so the source has to outlive this read. The task is given
    // a shared pointer to it.
    qmx::BorrowedReader reader(slice);
    return ReadSizedBody(reader, info, dest, kTwoValueCheck);
  }

 private:
  const std::string content_;
  mutable Mutex mu_;
  mutable std::vector<TavUploadInfo> reads_ FL_GUARDED_BY(mu_);
  mutable std::map<int64_t, int> failParts_ FL_GUARDED_BY(mu_);
  bool failAll_ FL_GUARDED_BY(mu_) = false;
  mutable std::atomic<int> inFlight_{0};
  mutable std::atomic<int> maxInFlight_{0};
};

// One simulator process-wide for the suite, emptied before each test, and a new client per test.
// Tests build a `TaskInfo` with `Info`, limits with `Settings`, and a task with `MakeTask`; they
// inject faults through `sim_`, run the task, and then look at the stored bytes, the request log
// and the uploads still open.
class MigrationTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qmx::http::InitClient(/*redirect_disabled=*/true);
    sim_ = new fl::testing::TavSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so when the simulator did
    // not start each test reports its error instead of failing somewhere later.
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(sim_->Reset());
    // No retries inside an operation: every failure the simulator injects
    // reaches the task, so the task's own retry behaviour is what is seen.
    auto cfg = qmx::tav::NewQmxClientConfiguration({sim_->ak(), sim_->sk(), sim_->endpoint(), true});
    ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
    cfg->Retry = qmx::NewBackOffRetryPolicy(0, 0, 0);
    client_ = std::make_shared<qmx::tav::Client>(*cfg);
  }

  // Describes a copy whose source and destination keys are equal. `size` is the size the record
  // claims, which should match the adapter's length unless the test is about a mismatch. The bytes
  // themselves come from the adapter handed over separately.
  static TaskInfo Info(const std::string& object, int64_t size, int32_t strategy = FORCE_OVERWRITE) {
    TaskInfo t;
    t.SrcType = common::MIGRATE_FROM_S3_TO_TAV;
    t.SrcAk = "src-ak";
    t.SrcSk = "src-sk";
    t.SrcBucketName = "src-bucket";
    t.SrcObjectName = object;
    t.DstAk = sim_->ak();
    t.DstSk = sim_->sk();
    t.DstEndpoint = sim_->endpoint();
    t.DstBucketName = kBucket;
    t.DstObjectName = object;
    t.DstStorageClass = "STANDARD";
    t.Strategy = strategy;
    t.ObjectSize = size;
    return t;
  }

  // `retries` is the total number of attempts, not the extra ones: with 3, a PUT that is reset
  // every time is sent three times, and with 1 nothing is repeated.
  TaskSettings Settings(int64_t block, int64_t concurrency = 4, int64_t retries = 3) {
    TaskSettings s;
    s.BlockSize = block;
    s.MultiMaxConcurrency = concurrency;
    s.MaxRetry = retries;
    return s;
  }

  // Uses EXPECT and not ASSERT because an ASSERT macro can only be used in a function returning
  // void. A refused creation is therefore recorded as a failure and null is returned. `src` may be
  // null for a folder object.
  std::unique_ptr<Task> MakeTask(const TaskInfo& info, std::shared_ptr<MemorySource> src,
                                 TaskSettings settings) {
    auto t = NewTaskFromParts(info, 7, std::move(src), client_, std::move(settings));
    EXPECT_TRUE(t.ok()) << t.status().ToString();
    return t.ok() ? std::move(*t) : nullptr;
  }

  // Puts `content` at `key` directly, as an existing destination object.
  void PutExisting(const std::string& key, const std::string& content) {
    // Written with the test's own client, so this PUT also lands in the simulator's request log.
    // Clear the log afterwards if the test looks at the order or number of requests.
    auto body = qmx::NewBodyFromBytes(content);
    ASSERT_TRUE(body.ok());
    auto etag = api::PutObject(*client_, kBucket, key, &*body, nullptr);
    ASSERT_TRUE(etag.ok()) << etag.status().ToString();
  }

  // The simulator's log records of object requests, waiting (at most two
  // seconds) for `expected` records matching `pred`.
  std::vector<nlohmann::json> Logged(const std::function<bool(const nlohmann::json&)>& pred,
                                     size_t expected = 0) {
    // Polls every 5 ms because a log record may appear slightly after the client has its answer.
    // With `expected` 0 the first look is returned at once, which suits checks that nothing was
    // sent. All matches are returned, so more records than expected are seen too, and on a timeout
    // the caller gets the short list and fails its own check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      std::vector<nlohmann::json> out;
      for (const auto& r : sim_->Requests()) {
        if (pred(r)) out.push_back(r);
      }
      if (out.size() >= expected || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static bool IsPartUpload(const nlohmann::json& r) {
    // Both conditions matter: a single PUT has the same method but no part number. The search
    // covers the whole dumped record, so an object key containing "partNumber" would match as
    // well.
    return r.value("method", "") == "PUT" && r.dump().find("partNumber") != std::string::npos;
  }

  void ExpectStored(const std::string& key, const std::string& content) {
    auto body = sim_->ObjectBody(kBucket, key);
    // This ASSERT leaves only the helper; the calling test carries on with its next line.
    ASSERT_TRUE(body.has_value()) << key << " missing";
    EXPECT_EQ(body->size(), content.size());
    // Compared inside EXPECT_TRUE so that a difference reports the key and not kilobytes of binary
    // data. The size check before it tells a short object from a damaged one.
    EXPECT_TRUE(*body == content) << key << " differs from the source";
  }

  static fl::testing::TavSim* sim_;
  std::shared_ptr<qmx::tav::Client> client_;
};
fl::testing::TavSim* MigrationTaskTest::sim_ = nullptr;

// --- Pure helpers ---------------------------------------------------------

TEST(CompleteTaskInfo, JoinsPrefixAndPutsCosBucketInEndpoint) {
  // Outer blanks and slashes are removed on both sides of the join and one slash is put between.
  // So "//p//" and "//x/y" give "p/x/y", with the inner slash of the name kept. When the prefix is
  // empty or just "/", the name is not touched, not even its leading slash.
  struct Case {
    std::string prefix, name, want;
  } cases[] = {
      {"  logs/2020/ ", " /a.txt", "logs/2020/a.txt"},
      {"//p//", "//x/y", "p/x/y"},
      {"/", "/a.txt", "/a.txt"},  // "/" alone leaves the name as it is
      {"", "b.txt", "b.txt"},
  };
  for (const Case& c : cases) {
    TaskInfo t;
    t.DstPrefix = c.prefix;
    t.DstObjectName = c.name;
    completeTaskInfo(t);
    EXPECT_EQ(t.DstObjectName, c.want) << "prefix '" << c.prefix << "'";
  }
  // The bucket is put in front only for a COS source whose endpoint is a COS host without it. The
  // second row shows that completing a record twice is harmless: "b1." is not added again. Other
  // hosts and other source types keep their endpoint.
  struct CosCase {
    int32_t type;
    std::string endpoint, want;
  } cos[] = {
      {common::MIGRATE_FROM_COS_TO_TAV, "cos.ap-x.myqcloud.com", "b1.cos.ap-x.myqcloud.com"},
      {common::MIGRATE_FROM_COS_TO_TAV, "b1.cos.ap-x.myqcloud.com", "b1.cos.ap-x.myqcloud.com"},
      {common::MIGRATE_FROM_COS_TO_TAV, "example.com", "example.com"},
      {common::MIGRATE_FROM_OSS_TO_TAV, "cos.ap-x.myqcloud.com", "cos.ap-x.myqcloud.com"},
  };
  for (const CosCase& c : cos) {
    TaskInfo t;
    t.SrcType = c.type;
    t.SrcBucketName = "b1";
    t.SrcEndpoint = c.endpoint;
    completeTaskInfo(t);
    EXPECT_EQ(t.SrcEndpoint, c.want);
  }
}

// Starts from a record that passes and changes one thing per case, so each text can be tied to its
// cause. An accepted record is compared through the empty text of an OK status.
TEST(CheckTaskInfo, FirstMissingFieldDecides) {
  TaskInfo ok;
  ok.SrcType = common::MIGRATE_FROM_S3_TO_TAV;
  ok.SrcAk = ok.SrcSk = ok.SrcBucketName = ok.SrcObjectName = "x";
  ok.DstAk = ok.DstSk = ok.DstBucketName = ok.DstObjectName = "y";
  EXPECT_TRUE(checkTaskInfo(ok).ok());

  struct Case {
    std::function<void(TaskInfo&)> change;
    std::string want;  // "" = accepted
  } cases[] = {
      {[](TaskInfo& t) { t.SrcSk.clear(); }, "source information error, please check again"},
      {[](TaskInfo& t) {
         // A URL source needs neither keys nor a bucket, so clearing them must not be an error
         // here, although the same change is refused for S3.
         t.SrcType = common::MIGRATE_FROM_HTTP_TO_TAV;
         t.SrcAk.clear();
         t.SrcBucketName.clear();
       },
       ""},
      {[](TaskInfo& t) { t.DstBucketName.clear(); },
       "destination information error, please check again"},
      {[](TaskInfo& t) { t.DstObjectName.clear(); },
       "destination information error, please check again"},
      {[](TaskInfo& t) {
         t.DstObjectName.clear();
         // A prefix makes up for the missing object name; the case before it, without a prefix, is
         // refused.
         t.DstPrefix = "p/";
       },
       ""},
      {[](TaskInfo& t) {
         // With both sides incomplete the source text wins, which fixes the order of the checks.
         t.SrcAk.clear();
         t.DstAk.clear();
       },
       "source information error, please check again"},
      {[](TaskInfo& t) { t.ErrTask = true; }, "wrong url to migrate, please check again"},
      {[](TaskInfo& t) { t.SrcType = common::MIGRATE_FROM_KS3_TO_TAV; },
       "source information is missing storage class, please check again"},
  };
  for (const Case& c : cases) {
    TaskInfo t = ok;
    c.change(t);
    Status st = checkTaskInfo(t);
    EXPECT_EQ(st.ToString(), c.want);
  }
}

TEST(ParseGMTToUnix, Rfc1123GmtOnly) {
  EXPECT_EQ(parseGMTToUnix("").status().ToString(), "time string is empty");
  auto t = parseGMTToUnix("Mon, 02 Jan 2006 15:04:05 GMT");
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  EXPECT_EQ(*t, 1136214245);  // date -u -d '2006-01-02 15:04:05' +%s
  auto leap = parseGMTToUnix("Thu, 29 Feb 2024 00:00:00 GMT");
  ASSERT_TRUE(leap.ok());
  // 29 February 2024 is day 19782 after 1 January 1970, and 19782 * 86400 = 1709164800.
  EXPECT_EQ(*leap, 1709164800);
  // Each string breaks one rule: a one-digit day, a zone other than GMT, another date format, an
  // unknown month, and a day that the month does not have. The last must fail and not roll over
  // into March.
  for (const char* bad : {"Mon, 2 Jan 2006 15:04:05 GMT", "Mon, 02 Jan 2006 15:04:05 UTC",
                          "2006-01-02T15:04:05Z", "Mon, 02 Foo 2006 15:04:05 GMT",
                          "Mon, 30 Feb 2006 15:04:05 GMT"}) {
    EXPECT_FALSE(parseGMTToUnix(bad).ok()) << bad;
  }
}

// The flag is true for an answer from the service and false for a client-side or plain error. The
// tests further down show the same split in behaviour: a refusal by the service ends the run, a
// broken connection is tried again. Their expected messages contain the two text forms checked
// here.
TEST(GetTavErrorInfo, ServiceClientAndOther) {
  auto [s1, m1] = getTavErrorInfo(Status::ServiceError("AccessDenied", "no", "rid", 403));
  EXPECT_TRUE(s1);
  EXPECT_EQ(m1, "[Code: AccessDenied; Message: no; RequestId: rid]");
  auto [s2, m2] = getTavErrorInfo(Status::ClientError("connection reset"));
  EXPECT_FALSE(s2);
  EXPECT_EQ(m2, "message: connection reset");
  auto [s3, m3] = getTavErrorInfo(Status::Error("plain"));
  EXPECT_FALSE(s3);
  EXPECT_EQ(m3, "plain");
}

// --- Task creation ----------------------------------------------------------

TEST_F(MigrationTaskTest, CreationRules) {
  auto src = std::make_shared<MemorySource>("x");
  // A folder object must have size 0 and needs no source.
  TaskInfo folder = Info("dir/", 5);
  // The null source shows that the size rule for folders is applied without asking an adapter.
  auto bad = NewTaskFromParts(folder, 1, nullptr, client_, Settings(16));
  EXPECT_EQ(bad.status().ToString(),
            "the source object information does not match, it may has changed");
  folder.ObjectSize = 0;
  auto good = NewTaskFromParts(folder, 1, nullptr, client_, Settings(16));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE((*good)->isFolder());
  // A block size that is not positive would divide by zero; refused.
  EXPECT_TRUE(NewTaskFromParts(Info("a", 1), 1, src, client_, Settings(0))
                  .status()
                  .IsCode(ErrorCode::kInvalidArgument));
  // A shared pool whose blocks cannot hold a part is refused.
  TaskSettings s = Settings(64);
  // Blocks of 32 bytes against parts of 64. A pool with larger blocks than the part size is fine,
  // as SharedPoolBlocksAreReused shows with 1024 and 1000.
  s.PartBuffers = std::shared_ptr<BufferPool>(BufferPool::Create(32, 64).value());
  EXPECT_FALSE(NewTaskFromParts(Info("a", 1), 1, src, client_, s).ok());
  // Unbuilt adapter kinds fail through NewTask with the table's text.
  TaskInfo other = Info("a", 1);
  other.SrcType = 99;
  EXPECT_EQ(NewTask(other, 1, Settings(16)).status().ToString(), "taskType: 99 not suppost");
}

// --- Folder object and strategies -------------------------------------------

TEST_F(MigrationTaskTest, FolderObjectIsWrittenEmptyWhateverTheStrategy) {
  // For an ordinary object KEEP_DESTINATION would leave this content alone, so finding the key
  // empty afterwards proves that the folder was written regardless.
  PutExisting("dir/", "old content");
  auto task = MakeTask(Info("dir/", 0, KEEP_DESTINATION), nullptr, Settings(16));
  ASSERT_NE(task, nullptr);
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  ExpectStored("dir/", "");
}

TEST_F(MigrationTaskTest, ForceOverwriteWritesWithoutLookingFirst) {
  const std::string data = Pattern(100);
  PutExisting("f", "older");
  // Drops the PUT made by `PutExisting`. Otherwise `log[0]` would be that request and the check
  // for a write without a HEAD before it would prove nothing.
  sim_->ClearRequests();
  auto src = std::make_shared<MemorySource>(data);
  auto task = MakeTask(Info("f", 100), src, Settings(1024));
  TaskResult r = task->Run();
  ASSERT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  ExpectStored("f", data);
  auto log = Logged([](const nlohmann::json&) { return true; }, 2);
  // Stops here when records are missing, since the next lines index the list.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].value("method", ""), "PUT");   // no HEAD before the write
  EXPECT_EQ(log[1].value("method", ""), "HEAD");  // the result check
  EXPECT_EQ(sim_->Object(kBucket, "f")["headers"].value("storageClass", ""), "STANDARD");
}

TEST_F(MigrationTaskTest, KeepDestinationKeepsAndNeverReadsTheSource) {
  PutExisting("k", "a different size");
  // The source has 100 bytes and the kept object 16. Success therefore also shows that the size
  // check is not applied to an object this run did not write.
  auto src = std::make_shared<MemorySource>(Pattern(100));
  auto task = MakeTask(Info("k", 100, KEEP_DESTINATION), src, Settings(1024));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  EXPECT_TRUE(src->Reads().empty());
  ExpectStored("k", "a different size");

  // Missing destination: written, and then its size is checked like any other.
  auto src2 = std::make_shared<MemorySource>(Pattern(50));
  auto task2 = MakeTask(Info("k2", 50, KEEP_DESTINATION), src2, Settings(1024));
  EXPECT_EQ(task2->Run().Code, TAV_OK);
  ExpectStored("k2", Pattern(50));
}

TEST_F(MigrationTaskTest, KeepNewerComparesWholeSeconds) {
  const std::string data = Pattern(64);
  PutExisting("n", "kept, and of another size");
  auto head = api::GetObjectMeta(*client_, kBucket, "n");
  ASSERT_TRUE(head.ok()) << head.status().ToString();
  // The date as the store reports it, in whole seconds. Using it instead of the local clock makes
  // the comparison exact: a source at the same second loses, one second later wins.
  const std::string dstDate = head->LastModified;
  auto dstTime = parseGMTToUnix(dstDate);
  ASSERT_TRUE(dstTime.ok()) << "simulator date: " << dstDate;

  // Same second: the destination stays, and the run succeeds although its
  // size differs (the size check applies only to objects this run wrote).
  auto same = std::make_shared<MemorySource>(data);
  same->lastModified = dstDate;
  auto t1 = MakeTask(Info("n", 64, KEEP_NEWER), same, Settings(1024));
  TaskResult r1 = t1->Run();
  EXPECT_EQ(r1.Code, TAV_OK) << r1.Err.ToString();
  EXPECT_TRUE(same->Reads().empty());
  ExpectStored("n", "kept, and of another size");

  // A newer source overwrites.
  auto newer = std::make_shared<MemorySource>(data);
  // The first run left the object alone, so its date is still `dstTime` and one second more is the
  // smallest step that counts as newer.
  newer->lastModified = FormatRfc1123Gmt(*dstTime + 1);
  auto t2 = MakeTask(Info("n", 64, KEEP_NEWER), newer, Settings(1024));
  TaskResult r2 = t2->Run();
  EXPECT_EQ(r2.Code, TAV_OK) << r2.Err.ToString();
  ExpectStored("n", data);

  // An unreadable source date fails the attempt (and is retried).
  auto broken = std::make_shared<MemorySource>(data);
  broken->lastModified = "yesterday";
  auto t3 = MakeTask(Info("n", 64, KEEP_NEWER), broken, Settings(1024, 4, 2));
  TaskResult r3 = t3->Run();
  EXPECT_EQ(r3.Code, GET_SRC_OBJECT_LASTMODIFIED_ERROR);
  EXPECT_EQ(r3.Err.ToString(), "get source object meta data failed");
  // Not marked as final, in contrast to a size mismatch: both attempts were allowed and the last
  // error is what is reported.
  EXPECT_FALSE(t3->forceQuit());
}

TEST_F(MigrationTaskTest, KeepNewerUnreadableDestinationDate) {
  // Metadata reads that fail with anything but 404 count as "exists", and
  // then the destination's date cannot be read: retried, never written.
  PutExisting("d", "old");
  // A count of 100 is far above what two attempts can use, so no HEAD gets through during the run.
  ASSERT_TRUE(sim_->SetFaults({{"methods", {"HEAD"}}, {"error_next", 100}}));
  auto src = std::make_shared<MemorySource>(Pattern(8));
  auto task = MakeTask(Info("d", 8, KEEP_NEWER), src, Settings(1024, 4, 2));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, GET_DST_OBJECT_LASTMODIFIED_ERROR);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check. The same idiom is used for the other long error texts.
  EXPECT_EQ(r.Err.ToString().rfind("Destnation error: ", 0), 0u) << r.Err.ToString();
  EXPECT_FALSE(task->forceQuit());
  EXPECT_TRUE(src->Reads().empty());
  ASSERT_TRUE(sim_->ClearFaults());
  ExpectStored("d", "old");
}

// --- Size and storage class ---------------------------------------------------

TEST_F(MigrationTaskTest, SizeMismatchStopsAfterOneAttempt) {
  // Ten bytes held, eleven declared, five attempts allowed. The code must notice this from the
  // metadata alone: no read and no PUT happens, and `forceQuit` keeps the remaining attempts from
  // being used.
  auto src = std::make_shared<MemorySource>(Pattern(10));
  auto task = MakeTask(Info("s", 11), src, Settings(1024, 4, 5));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, CONTENT_LENGTH_NOT_EQUAL);
  EXPECT_EQ(r.Err.ToString(), "the source object information does not match, it may has changed");
  EXPECT_TRUE(task->forceQuit());
  EXPECT_TRUE(src->Reads().empty());
  EXPECT_TRUE(Logged([](const nlohmann::json& j) { return j.value("method", "") == "PUT"; })
                  .empty());
}

TEST_F(MigrationTaskTest, StorageClassRules) {
  // An explicit class is checked against the supported names, case-sensitively, and an empty one
  // is refused. SAME_AS_SOURCE takes the source's class, but for a bucket with a MAZ class it is
  // mapped: STANDARD becomes MAZ_STANDARD, STANDARD_IA becomes MAZ_STANDARD_IA, and COLD has no
  // counterpart and is refused.
  struct Case {
    std::string dstClass, bucketClass, sourceClass;
    WorkerErrorCodeType code;
    std::string stored;  // class at the destination, or the error text
  } cases[] = {
      {"COLD", "", "STANDARD", TAV_OK, "COLD"},
      {"MAZ_STANDARD_IA", "", "STANDARD", TAV_OK, "MAZ_STANDARD_IA"},
      {"SAME_AS_SOURCE", "STANDARD", "ARCHIVE", TAV_OK, "ARCHIVE"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "STANDARD", TAV_OK, "MAZ_STANDARD"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD_IA", "STANDARD_IA", TAV_OK, "MAZ_STANDARD_IA"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "COLD", DESTINATION_STORAGE_CLASS_ERROR,
       "the destination storageClass: COLD not support migrate to tav MAZ"},
      {"standard", "", "STANDARD", DESTINATION_STORAGE_CLASS_ERROR,
       "the destination storageClass: standard not supported"},
      {"", "", "STANDARD", DESTINATION_STORAGE_CLASS_ERROR,
       "the destination storageClass:  not supported"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string key = "sc" + std::to_string(i++);
    auto src = std::make_shared<MemorySource>(Pattern(8));
    src->sourceClass = c.sourceClass;
    TaskInfo info = Info(key, 8);
    info.DstStorageClass = c.dstClass;
    info.DstBucketStorageClass = c.bucketClass;
    // Block size 4: the class travels with the multipart initiation too.
    for (int64_t block : {1024, 4}) {
      // The object has 8 bytes, so block size 1024 gives a single PUT and block size 4 gives two
      // parts. Both runs write the same key, the second over the first.
      auto task = MakeTask(info, src, Settings(block));
      TaskResult r = task->Run();
      EXPECT_EQ(r.Code, c.code) << key << " " << r.Err.ToString();
      if (c.code == TAV_OK) {
        EXPECT_EQ(sim_->Object(kBucket, key)["headers"].value("storageClass", ""), c.stored)
            << key;
      } else {
        EXPECT_EQ(r.Err.ToString(), c.stored);
        EXPECT_TRUE(task->forceQuit());
      }
    }
  }
}

TEST_F(MigrationTaskTest, ObjectAboveFiveTebibytesIsRefused) {
  // The adapter reports the length; nothing is read or sent.
  class Huge final : public DataSource {
   public:
    std::string getLastModified() const override { return ""; }
    SourceMeta getMeta() const override {
      SourceMeta m;
      // One byte over the limit, and the task declares the same size so that the mismatch rule
      // does not answer first. With 1 MiB blocks the part limit would be exceeded as well; the
      // expected code shows that the size limit is checked before it.
      m.args.ContentLength = kMaxObjectSize + 1;
      return m;
    }

   protected:
    Result<qmx::Body> readBody(const TavUploadInfo&, std::span<char>) const override {
      return Status::Error("must not be read");
    }
  };
  auto task = NewTaskFromParts(Info("huge", kMaxObjectSize + 1), 1, std::make_shared<Huge>(),
                               client_, Settings(1 << 20));
  ASSERT_TRUE(task.ok());
  TaskResult r = (*task)->Run();
  EXPECT_EQ(r.Code, OBJECT_SIZE_OUT_OF_RANGE);
  EXPECT_EQ(r.Err.ToString(), "source object size: 5497558138881 out of range");
  EXPECT_TRUE((*task)->forceQuit());
}

// --- Single PUT / multipart boundary and retries ---------------------------------

TEST_F(MigrationTaskTest, BlockSizeIsTheLastSinglePut) {
  // An object of exactly one block, 4096 bytes, goes up in one PUT and the simulator reports 0
  // parts. One more byte makes it a multipart upload of 4096 bytes and 1 byte.
  const int64_t block = 4096;
  const std::string exact = Pattern(block, 1);
  auto t1 = MakeTask(Info("exact", block), std::make_shared<MemorySource>(exact), Settings(block));
  ASSERT_EQ(t1->Run().Code, TAV_OK);
  EXPECT_TRUE(t1->uploadId().empty());
  EXPECT_EQ(sim_->Object(kBucket, "exact").value("parts", -1), 0);
  ExpectStored("exact", exact);

  const std::string over = Pattern(block + 1, 2);
  auto src = std::make_shared<MemorySource>(over);
  auto t2 = MakeTask(Info("over", block + 1), src, Settings(block));
  TaskResult r = t2->Run();
  ASSERT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  EXPECT_EQ(t2->totalPartNum(), 2);
  auto reads = src->Reads();
  ASSERT_EQ(reads.size(), 2u);
  // Parts are read concurrently, so the order of the records is not the order of the parts.
  std::sort(reads.begin(), reads.end(),
            [](const auto& a, const auto& b) { return a.partNumber < b.partNumber; });
  EXPECT_EQ(reads[1].rangeStart, block);
  // `rangeEnd` is inclusive: the one-byte last part starts and ends at 4096.
  EXPECT_EQ(reads[1].rangeEnd, block);
  EXPECT_EQ(reads[1].contentLength, 1);
  ExpectStored("over", over);
  nlohmann::json obj = sim_->Object(kBucket, "over");
  EXPECT_EQ(obj.value("parts", 0), 2);
  EXPECT_EQ(obj["headers"]["userMeta"].value("origin", ""), "memory");
}

TEST_F(MigrationTaskTest, ServiceRefusalStopsConnectionFailureIsRetried) {
  const std::string data = Pattern(32);
  auto puts = [] {
    return [](const nlohmann::json& j) { return j.value("method", "") == "PUT"; };
  };
  // A refusal by the service: one attempt.
  ASSERT_TRUE(sim_->SetFaults(
      {{"methods", {"PUT"}}, {"error_next", 100}, {"error_status", 403}, {"error_code", "AccessDenied"}}));
  auto t1 = MakeTask(Info("r1", 32), std::make_shared<MemorySource>(data), Settings(1024, 4, 3));
  TaskResult r1 = t1->Run();
  EXPECT_EQ(r1.Code, TAV_PUT_OBJECT_ERROR);
  EXPECT_EQ(r1.Err.ToString().rfind("Destnation error, Message: [Code: AccessDenied; Message: ", 0),
            0u)
      << r1.Err.ToString();
  EXPECT_TRUE(t1->forceQuit());
  EXPECT_EQ(Logged(puts(), 1).size(), 1u);

  // Connection resets: MaxRetry attempts, then the last one's error.
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(sim_->SetFaults({{"methods", {"PUT"}}, {"reset_next", 100}}));
  auto t2 = MakeTask(Info("r2", 32), std::make_shared<MemorySource>(data), Settings(1024, 4, 3));
  TaskResult r2 = t2->Run();
  EXPECT_EQ(r2.Code, TAV_PUT_OBJECT_ERROR);
  EXPECT_EQ(r2.Err.ToString().rfind("Destnation error, Message: message: ", 0), 0u)
      << r2.Err.ToString();
  EXPECT_FALSE(t2->forceQuit());
  EXPECT_EQ(Logged(puts(), 3).size(), 3u);

  // Resets that stop: the next attempt gets through.
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(sim_->SetFaults({{"methods", {"PUT"}}, {"reset_next", 1}}));
  auto t3 = MakeTask(Info("r3", 32), std::make_shared<MemorySource>(data), Settings(1024, 4, 3));
  EXPECT_EQ(t3->Run().Code, TAV_OK);
  ExpectStored("r3", data);
}

TEST_F(MigrationTaskTest, SourceReadFailureIsRetried) {
  auto src = std::make_shared<MemorySource>(Pattern(32));
  src->FailAll();
  auto task = MakeTask(Info("g", 32), src, Settings(1024, 4, 3));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, GET_OBJECT_ERROR);
  // The result carries the task's general text and not the adapter's "source read refused by the
  // test". An exception from the adapter is treated differently, see
  // AThrowingReadFailsTheTransferWithItsText.
  EXPECT_EQ(r.Err.ToString(), "migration task timeout");
  EXPECT_EQ(src->Reads().size(), 3u);
}

TEST_F(MigrationTaskTest, ResultCheckFailureIsReported) {
  // The write succeeds but the object is gone before the check: a HEAD 404.
  ASSERT_TRUE(sim_->SetFaults({{"methods", {"HEAD"}},
                               {"error_next", 100},
                               {"error_status", 404},
                               {"error_code", "NotFound"}}));
  auto task = MakeTask(Info("c", 16), std::make_shared<MemorySource>(Pattern(16)),
                       Settings(1024, 4, 2));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, TAV_CHECK_OBJECT_ERROR);
  EXPECT_EQ(r.Err.ToString(), "destination object check failed!");
}

// --- Multipart ----------------------------------------------------------------

TEST_F(MigrationTaskTest, FailedPartsGoAgainUnderTheSameUploadId) {
  const int64_t block = 1024;
  // 5020 bytes: parts 1 to 4 have 1024 bytes and part 5 has 924.
  const std::string data = Pattern(5 * block - 100, 3);
  auto src = std::make_shared<MemorySource>(data);
  // Part 2 fails at the source once, part 4 at the destination once.
  src->FailPart(2, 1);
  ASSERT_TRUE(sim_->SetFaults({{"fail_parts", {4}}, {"fail_parts_times", 1}}));
  auto task = MakeTask(Info("mp", static_cast<int64_t>(data.size())), src, Settings(block, 3, 3));

  // Calls a single attempt directly instead of `Run`, which would go on to the next attempt by
  // itself. This way the upload id and the lists of finished and failed parts can be examined in
  // between.
  TaskResult first = task->migrator();
  EXPECT_EQ(first.Code, TAV_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(first.Err.ToString(), "migration task timeout");
  EXPECT_FALSE(task->forceQuit());
  const std::string id = task->uploadId();
  ASSERT_FALSE(id.empty());
  // Parts 1, 3 and 5. One failed part does not stop the others, and what they uploaded is kept for
  // the next attempt.
  EXPECT_EQ(task->partEtags().size(), 3u);
  std::set<int64_t> failed;
  for (const auto& [n, p] : task->failedMultipartInfo()) failed.insert(n);
  EXPECT_EQ(failed, (std::set<int64_t>{2, 4}));

  TaskResult second = task->migrator();
  EXPECT_EQ(second.Code, TAV_OK) << second.Err.ToString();
  EXPECT_EQ(task->uploadId(), id);
  EXPECT_TRUE(task->failedMultipartInfo().empty());
  ExpectStored("mp", data);

  // One initiation; the second attempt read only parts 2 and 4.
  auto inits = Logged([](const nlohmann::json& j) {
    // "uploads" appears in the record that begins an upload but is not contained in "uploadId", so
    // the completion, also a POST, is not counted.
    return j.value("method", "") == "POST" && j.dump().find("uploads") != std::string::npos;
  });
  EXPECT_EQ(inits.size(), 1u);
  auto reads = src->Reads();
  // Five reads in the first attempt, the refused read of part 2 included, and two in the second.
  // All of the first attempt's reads were recorded before it returned, so indexes 5 and 6 belong
  // to the second.
  ASSERT_EQ(reads.size(), 7u);
  std::set<int64_t> again;
  for (size_t i = 5; i < reads.size(); ++i) {
    again.insert(reads[i].partNumber);
    EXPECT_EQ(reads[i].uploadId, id);
  }
  EXPECT_EQ(again, (std::set<int64_t>{2, 4}));
  EXPECT_TRUE(sim_->State()["uploads"].empty());
}

TEST_F(MigrationTaskTest, RunAbortsAnUploadThatNeverCompletes) {
  const int64_t block = 512;
  const std::string data = Pattern(3 * block, 4);
  auto src = std::make_shared<MemorySource>(data);
  src->FailPart(3, 100);
  auto task = MakeTask(Info("ab", 3 * block), src, Settings(block, 2, 3));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, TAV_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(src->Reads().size(), 3u + 2u);  // first pass, then part 3 alone twice
  EXPECT_TRUE(sim_->State()["uploads"].empty());
  EXPECT_TRUE(sim_->Object(kBucket, "ab").is_null());
  // One abort for three attempts: the upload is kept open while attempts remain, so finished parts
  // stay usable, and is given up at the end of the run.
  auto aborts = Logged([](const nlohmann::json& j) { return j.value("method", "") == "DELETE"; }, 1);
  EXPECT_EQ(aborts.size(), 1u);
}

TEST_F(MigrationTaskTest, CompletionRefusedStopsAndAborts) {
  const int64_t block = 256;
  const std::string data = Pattern(4 * block, 5);
  auto src = std::make_shared<MemorySource>(data);
  // Once the upload is begun (the first part read), the next POST - the
  // completion - is refused by the service.
  std::atomic<bool> armed{false};
  src->onRead = [&armed](const TavUploadInfo&) {
    // `exchange` returns the old value, so exactly one read arms the fault even when parts are
    // read in parallel. Arming before the run would hit the initiation, which is a POST too; a
    // part is read only after that one has been answered.
    if (!armed.exchange(true)) {
      sim_->SetFaults({{"methods", {"POST"}},
                       {"error_next", 1},
                       {"error_status", 403},
                       {"error_code", "AccessDenied"}});
    }
  };
  auto task = MakeTask(Info("cr", 4 * block), src, Settings(block, 1, 3));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, TAV_COMPLETE_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(r.Err.ToString().rfind("Destnation error, Message: [Code: AccessDenied; ", 0), 0u)
      << r.Err.ToString();
  EXPECT_TRUE(task->forceQuit());
  EXPECT_TRUE(sim_->State()["uploads"].empty());
  EXPECT_TRUE(sim_->Object(kBucket, "cr").is_null());
}

TEST_F(MigrationTaskTest, CompletionLostOnTheWireIsRetriedAlone) {
  const int64_t block = 256;
  // 775 bytes make four parts, the last of 7 bytes. The counts of four reads and four part uploads
  // below mean that the second attempt sent only the completion.
  const std::string data = Pattern(3 * block + 7, 6);
  auto src = std::make_shared<MemorySource>(data);
  std::atomic<bool> armed{false};
  src->onRead = [&armed](const TavUploadInfo&) {
    if (!armed.exchange(true)) sim_->SetFaults({{"methods", {"POST"}}, {"reset_next", 1}});
  };
  auto task = MakeTask(Info("cl", static_cast<int64_t>(data.size())), src, Settings(block, 2, 3));
  TaskResult r = task->Run();
  EXPECT_EQ(r.Code, TAV_OK) << r.Err.ToString();
  EXPECT_EQ(src->Reads().size(), 4u);  // no part went twice
  EXPECT_EQ(Logged(IsPartUpload).size(), 4u);
  ExpectStored("cl", data);
}

// Once the store has completed the upload the object exists: a failed
// read-back is only repeated, a completion sent again and answered
// NoSuchUpload finds the object in place, and nothing is aborted.
TEST_F(MigrationTaskTest, CompletedUploadIsFinal) {
  struct Case {
    const char* name;
    nlohmann::json faults;  // armed once the upload has begun
    size_t completions;     // completion requests the store served
  };
  const Case cases[] = {
      {"read-back fails once after the completion",
       {{"methods", {"HEAD"}}, {"error_next", 1}, {"error_status", 503}},
       1},
      {"completion answer lost after the store completed it",
       {{"methods", {"POST"}}, {"lose_answer_next", 1}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Reset());
    const int64_t block = 256;
    const std::string data = Pattern(3 * block + 11, 8);
    auto src = std::make_shared<MemorySource>(data);
    // Declared inside the loop so that each case arms its own faults once.
    std::atomic<bool> armed{false};
    src->onRead = [&armed, &c](const TavUploadInfo&) {
      if (!armed.exchange(true)) sim_->SetFaults(c.faults);
    };
    auto task =
        MakeTask(Info("fin", static_cast<int64_t>(data.size())), src, Settings(block, 2, 3));
    TaskResult r = task->Run();
    EXPECT_EQ(r.Code, TAV_OK) << r.Err.ToString();
    EXPECT_FALSE(task->forceQuit());
    ExpectStored("fin", data);
    EXPECT_EQ(src->Reads().size(), 4u);  // no part read twice
    auto completions = Logged(
        [](const nlohmann::json& j) {
          // A POST without "uploads" in its record is a completion; the one that begins the upload
          // is left out.
          return j.value("method", "") == "POST" && j.dump().find("uploads") == std::string::npos;
        },
        c.completions);
    EXPECT_EQ(completions.size(), c.completions);
    EXPECT_TRUE(
        Logged([](const nlohmann::json& j) { return j.value("method", "") == "DELETE"; }).empty());
  }
}

TEST_F(MigrationTaskTest, PartsInFlightStayWithinTheLimit) {
  const int64_t block = 128;
  const std::string data = Pattern(12 * block, 7);
  for (int64_t limit : {1, 3}) {
    auto src = std::make_shared<MemorySource>(data);
    // Makes every read last long enough to overlap with others. Without it the reads could finish
    // so fast that a limit of 3 would never show more than one at a time.
    src->readDelay = std::chrono::milliseconds(5);
    std::string key = "conc" + std::to_string(limit);
    auto task = MakeTask(Info(key, 12 * block), src, Settings(block, limit, 1));
    ASSERT_EQ(task->Run().Code, TAV_OK);
    EXPECT_LE(src->MaxInFlight(), limit);
    if (limit == 1) {
      auto reads = src->Reads();
      // With one runner the parts must be read strictly in order, part i + 1 at index i. A single
      // attempt is allowed, so no repeated read can shift the indexes.
      for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].partNumber, static_cast<int64_t>(i + 1));
      }
    } else {
      EXPECT_GT(src->MaxInFlight(), 1);
    }
    ExpectStored(key, data);
  }
}

TEST_F(MigrationTaskTest, SharedPoolBlocksAreReused) {
  const int64_t block = 1000;
  // 19999 bytes: nineteen parts of 1000 and one of 999, all passing through two buffers.
  const std::string data = Pattern(20 * block - 1, 8);
  TaskSettings s = Settings(block, 4, 1);
  // Blocks larger than the part size; the pool holds only two.
  s.PartBuffers = std::shared_ptr<BufferPool>(BufferPool::Create(1024, 2048).value());
  auto task = MakeTask(Info("pool", static_cast<int64_t>(data.size())),
                       std::make_shared<MemorySource>(data), s);
  ASSERT_EQ(task->Run().Code, TAV_OK);
  // Up to four parts may run, but the pool's 2048 bytes give only two blocks of 1024, and the
  // single attempt has to succeed with them. The count in use must be back to zero, or later
  // transfers sharing the pool would run short.
  EXPECT_EQ(s.PartBuffers->allocated_blocks(), 2u);
  EXPECT_EQ(s.PartBuffers->blocks_in_use(), 0u);
  ExpectStored("pool", data);
}

TEST_F(MigrationTaskTest, InitiationRefusedStopsLostIsBegunAgain) {
  const int64_t block = 256;
  // 513 bytes, which is three parts and hence the three reads expected at the end.
  const std::string data = Pattern(2 * block + 1, 10);
  auto posts = [](const nlohmann::json& j) { return j.value("method", "") == "POST"; };
  ASSERT_TRUE(sim_->SetFaults({{"methods", {"POST"}},
                               {"error_next", 100},
                               {"error_status", 403},
                               {"error_code", "AccessDenied"}}));
  auto t1 = MakeTask(Info("i1", 2 * block + 1), std::make_shared<MemorySource>(data),
                     Settings(block, 2, 3));
  TaskResult r1 = t1->Run();
  EXPECT_EQ(r1.Code, TAV_INIT_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(r1.Err.ToString().rfind("Destnation error, Message: [Code: AccessDenied; ", 0), 0u);
  EXPECT_TRUE(t1->forceQuit());
  EXPECT_TRUE(t1->uploadId().empty());
  EXPECT_EQ(Logged(posts, 1).size(), 1u);

  // A lost initiation leaves nothing behind; the next attempt begins anew.
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(sim_->SetFaults({{"methods", {"POST"}}, {"reset_next", 1}}));
  auto src = std::make_shared<MemorySource>(data);
  auto t2 = MakeTask(Info("i2", 2 * block + 1), src, Settings(block, 2, 3));
  TaskResult r2 = t2->Run();
  EXPECT_EQ(r2.Code, TAV_OK) << r2.Err.ToString();
  // Each part is read once although the run took two attempts, since nothing is read until an
  // upload id exists.
  EXPECT_EQ(src->Reads().size(), 3u);
  ExpectStored("i2", data);
}

// Many tasks at once through a store that drops, refuses (503) and delays
// requests and fails a part number now and then: with the client's own
// retries and the task's attempts every object arrives whole, and no
// upload stays open.
TEST_F(MigrationTaskTest, ManyTasksThroughAFaultyStore) {
  auto cfg = qmx::tav::NewQmxClientConfiguration({sim_->ak(), sim_->sk(), sim_->endpoint(), true});
  ASSERT_TRUE(cfg.ok());
  // Unlike the fixture's client this one retries by itself, so two layers work together here: the
  // client's retries inside an operation and the task's six attempts around it.
  cfg->Retry = qmx::NewBackOffRetryPolicy(6, 4, 1);
  auto retrying = std::make_shared<qmx::tav::Client>(*cfg);
  ASSERT_TRUE(sim_->SetFaults({{"error_fraction", 0.04},
                               {"reset_fraction", 0.04},
                               {"delay_ms", 3},
                               {"delay_next", 40},
                               {"fail_parts", {2, 5}},
                               {"fail_parts_times", 6},
                               {"seed", 7}}));
  const int64_t block = 4096;
  constexpr int kObjects = 96;
  std::vector<std::string> contents(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    // Spreads the sizes between 0 and 24576 bytes, six blocks: object 0 is empty, object 1 has
    // 7919 bytes (two parts) and object 3 has 23757 (six parts). Each object has its own seed, so
    // bytes ending up under the wrong key would be noticed.
    contents[i] = Pattern(static_cast<size_t>((i * 7919) % (6 * block + 1)), 100 + i);
  }
  std::vector<TaskResult> results(kObjects);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      // The shared counter gives each index to exactly one worker, so every thread writes only its
      // own element of `results`, and no lock is needed because the vector already has its full
      // size. A worker stops at the first index past the end.
      for (int i = next++; i < kObjects; i = next++) {
        auto t = NewTaskFromParts(Info("many/" + std::to_string(i),
                                       static_cast<int64_t>(contents[i].size())),
                                  static_cast<uint32_t>(i),
                                  std::make_shared<MemorySource>(contents[i]), retrying,
                                  Settings(block, 3, 6));
        results[i] = t.ok() ? (*t)->Run() : TaskResult{INIT_TASK_INSTANCE_ERROR, t.status()};
      }
    });
  }
  // All workers must have ended before `results` is read below.
  for (auto& w : workers) w.join();
  nlohmann::json injected = sim_->Faults()["injected"];
  // Proves that faults really happened; otherwise the test could pass without having exercised any
  // retry.
  EXPECT_GT(injected.value("resets", 0), 0) << injected.dump();
  EXPECT_GT(injected.value("errors", 0), 0) << injected.dump();
  EXPECT_FALSE(injected["part_failures"].empty()) << injected.dump();
  ASSERT_TRUE(sim_->ClearFaults());
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(results[i].Code, TAV_OK) << i << ": " << results[i].Err.ToString();
    ExpectStored("many/" + std::to_string(i), contents[i]);
  }
  EXPECT_TRUE(sim_->State()["uploads"].empty());
}

TEST_F(MigrationTaskTest, TenThousandPartsAndNotOneMore) {
  const int64_t block = 8;
  const std::string data = Pattern(static_cast<size_t>(kMaxPartNum * block), 9);
  // One byte more than `kMaxPartNum` full blocks needs one part too many. The task works this out
  // from the size before it begins an upload, so there is no POST and no read.
  auto over = std::make_shared<MemorySource>(data + "!");
  auto t1 = MakeTask(Info("big", kMaxPartNum * block + 1), over, Settings(block, 8, 3));
  TaskResult r1 = t1->Run();
  EXPECT_EQ(r1.Code, MAXIMUM_PART_LIMIT_EXCEEDED);
  EXPECT_EQ(r1.Err.ToString(), "The object size exceeds migration limit");
  EXPECT_TRUE(t1->forceQuit());
  EXPECT_TRUE(over->Reads().empty());
  EXPECT_TRUE(Logged([](const nlohmann::json& j) { return j.value("method", "") == "POST"; })
                  .empty());

  auto exact = std::make_shared<MemorySource>(data);
  // Only one attempt, so every part of the largest permitted upload has to go through the first
  // time.
  auto t2 = MakeTask(Info("big", kMaxPartNum * block), exact, Settings(block, 8, 1));
  TaskResult r2 = t2->Run();
  ASSERT_EQ(r2.Code, TAV_OK) << r2.Err.ToString();
  EXPECT_EQ(sim_->Object(kBucket, "big").value("parts", 0), kMaxPartNum);
  ExpectStored("big", data);
}

// --- Part runners -------------------------------------------------------------

namespace runners {

// Starts threads until `allowed` have been started (counted in `started`),
// then refuses.
ThreadStarter Refusing(int allowed, std::shared_ptr<std::atomic<int>> started) {
  // The returned function holds its own reference to the counter, so it stays valid for as long as
  // the thread pool keeps the starter, while the test reads the same counter.
  return [started, allowed](std::function<void()> fn) -> Result<std::thread> {
    if (started->load() >= allowed) {
      return Status::Error(ErrorCode::kResourceExhausted, "cannot start a thread: refused");
    }
    ++*started;
    return StartThread(std::move(fn));
  };
}

}  // namespace runners

TEST_F(MigrationTaskTest, AThrowingReadFailsTheTransferWithItsText) {
  // A source adapter that throws (a bug, bad_alloc) must end only its
  // transfer, with a text that says what happened; the upload is aborted.
  struct Case {
    std::string key;
    int64_t size, block;
    WorkerErrorCodeType code;
    std::string text;
  } cases[] = {
      {"throw-part", 4 * 512, 512, TAV_MULTIPART_UPLOAD_ERROR,
       "part 2 of upload .* failed: unexpected error: adapter bug"},
      {"throw-whole", 100, 512, TAV_PUT_OBJECT_ERROR,
       "migration task failed: unexpected error: adapter bug"},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<MemorySource>(Pattern(static_cast<size_t>(c.size), 9));
    src->onRead = [](const TavUploadInfo& info) {
      // Covers both ways to copy: part 2 throws on every attempt while the other parts are fine,
      // and a single PUT, known by its empty upload id, throws for the whole object.
      if (info.partNumber == 2 || info.uploadId.empty()) throw std::runtime_error("adapter bug");
    };
    auto task = MakeTask(Info(c.key, c.size), src, Settings(c.block, 3, 2));
    TaskResult r = task->Run();
    EXPECT_EQ(r.Code, c.code) << c.key;
    // The pattern has to match the entire text. The `.*` stands for the upload id, which the store
    // chooses.
    EXPECT_THAT(r.Err.ToString(), ::testing::MatchesRegex(c.text)) << c.key;
    EXPECT_TRUE(sim_->Object(kBucket, c.key).is_null()) << c.key;
  }
  EXPECT_TRUE(sim_->State()["uploads"].empty());
}

TEST_F(MigrationTaskTest, PartsRunOnASharedPoolAndWithoutThreadsWhenNoneStart) {
  const int64_t block = 256;
  const std::string data = Pattern(9 * block + 7, 10);
  struct Case {
    int allowed;           // part runner threads the system lets the pool start
    // The thread running the task copies parts too, so the most at once is the pool's threads plus
    // one: 0 + 1, 1 + 1, and 2 + 1 for the last case, where the pool size of 2 and not the 100
    // allowed starts is the limit.
    int expect_in_flight;  // most parts read at once
  } cases[] = {{0, 1}, {1, 2}, {100, 3}};
  for (const Case& c : cases) {
    TaskSettings s = Settings(block, 3, 1);
    auto started = std::make_shared<std::atomic<int>>(0);
    // Made outside the loop over rounds, so both transfers share the pool and its threads.
    s.PartRunners = std::make_shared<ThreadPool>(2, runners::Refusing(c.allowed, started));
    for (int round = 0; round < 2; ++round) {
      auto src = std::make_shared<MemorySource>(data);
      src->readDelay = std::chrono::milliseconds(5);
      const std::string key = "runners-" + std::to_string(c.allowed) + "-" + std::to_string(round);
      auto task = MakeTask(Info(key, static_cast<int64_t>(data.size())), src, s);
      TaskResult r = task->Run();
      ASSERT_EQ(r.Code, TAV_OK) << key << ": " << r.Err.ToString();
      ExpectStored(key, data);
      EXPECT_LE(src->MaxInFlight(), c.expect_in_flight) << key;
      if (c.allowed == 0) {
        // With no pool thread at all the transfer still has to finish, one part after another on
        // the caller's thread.
        EXPECT_EQ(src->MaxInFlight(), 1) << key;
      }
    }
    // Made once: every thread started is still there for the next pass and
    // the next transfer (passes that start threads of their own would have
    // started two per pass).
    EXPECT_EQ(started->load(), static_cast<int>(s.PartRunners->Threads()));
    EXPECT_LE(started->load(), std::min(2, c.allowed));
  }
}

}  // namespace
}  // namespace fl::mig_worker
