// Copies from the TOS and Kodo fakes through the real migration task
// (NewTask: the registered adapter, the destination client) into the store
// simulator: multipart and single PUT, byte for byte, with the destination
// class taken from the source ("SAME_AS_SOURCE") and, for TOS, the source
// ACL.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "mig_worker/configure.h"
#include "mig_worker/fakes/kodo_fake.h"
#include "mig_worker/fakes/tos_fake.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/process_globals.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::mig_worker {
namespace {

using fl::testing::FakeObject;
using fl::testing::SourceFake;

constexpr char kBucket[] = "src-fake-dst";

// Fills n bytes from a 32-bit xorshift generator, keeping the low byte of each state. The same
// seed gives the same bytes, and since the stream does not repeat per block, swapped or duplicated
// parts change the result. The seed must not be zero, because xorshift would then yield only zero
// bytes.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

struct Provider {
  std::string name;
  std::function<std::unique_ptr<SourceFake>()> make;
  // Written as the source object's raw class; "IA" for TOS and "1" for Kodo must both arrive as
  // STANDARD_IA.
  std::string infrequent;  // the provider's infrequent-access class
  std::string wantAcl;     // destination ACL of a public source under SAME_AS_SOURCE
};

class MigrationTaskTosKodoTest : public ::testing::TestWithParam<Provider> {
 protected:
  static void SetUpTestSuite() {
    qmx::http::InitClient(/*redirect_disabled=*/true);
    // Process-wide setup is skipped if an HTTP client already exists, so the test cannot count on
    // these values and sets BlockSize per case itself.
    if (HttpClient() == nullptr) {
      Configure cfg;
      cfg.Worker.MaxConcurrency = 2;
      cfg.Worker.MaxRetry = 1;
      cfg.Migration.MultiMaxConcurrency = 3;
      cfg.Migration.BlockSize = 1 << 20;
      cfg.Http.ConnectTimeout = 2000;
      StaticVarInit(cfg);
    }
    dst_ = new fl::testing::TavSim();
  }
  static void TearDownTestSuite() {
    delete dst_;
    dst_ = nullptr;
  }
  // The simulator is shared by the whole suite, so it is reset before each test, while the source
  // fake is built anew. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(dst_->ok()) << dst_->error();
    ASSERT_TRUE(dst_->Reset());
    fake_ = GetParam().make();
    ASSERT_EQ(fake_->Start(), "");
  }

  common::TaskInfo Info(const std::string& key, int64_t size) {
    common::TaskInfo t = fake_->Task(key, size);
    t.DstAk = dst_->ak();
    t.DstSk = dst_->sk();
    t.DstEndpoint = dst_->endpoint();
    t.DstBucketName = kBucket;
    t.DstObjectName = key;
    t.DstStorageClass = "SAME_AS_SOURCE";
    t.DstAcl = "SAME_AS_SOURCE";
    t.Strategy = common::FORCE_OVERWRITE;
    return t;
  }

  static fl::testing::TavSim* dst_;
  std::unique_ptr<SourceFake> fake_;
};
fl::testing::TavSim* MigrationTaskTosKodoTest::dst_ = nullptr;

TEST_P(MigrationTaskTosKodoTest, CopiesMultipartAndSingleByteForByte) {
  struct Case {
    // 5 << 19 is five full 512 KiB blocks, and the 3 extra bytes force a short sixth part. 70000
    // bytes fit within one 1 MiB block, so no parts are expected.
    int64_t size, block, parts;  // parts 0: single PUT
  } cases[] = {{(5 << 19) + 3, 1 << 19, 6}, {70000, 1 << 20, 0}};
  for (const Case& c : cases) {
    // The slash and the space make the key pass through path and escaping handling on both sides.
    const std::string key = "dir/copy " + std::to_string(c.size) + ".bin";
    SCOPED_TRACE(key);
    FakeObject o = fl::testing::Object(Pattern(static_cast<size_t>(c.size), 7u + c.size),
                                       /*public_read=*/true);
    o.storage_class = GetParam().infrequent;
    fake_->Put(key, o);
    common::TaskInfo info = Info(key, c.size);
    TaskSettings settings = TaskSettings::FromProcessGlobals();
    settings.BlockSize = c.block;
    auto task = NewTask(info, 21, settings);
    ASSERT_TRUE(task.ok()) << task.status().ToString();
    TaskResult r = (*task)->Run();
    ASSERT_EQ(r.Code, TAV_OK) << r.Err.ToString();
    std::optional<std::string> stored = dst_->ObjectBody(kBucket, key);
    ASSERT_TRUE(stored.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*stored == o.content);
    nlohmann::json obj = dst_->Object(kBucket, key);
    // The default of -1 keeps a missing count from passing as the single PUT's 0.
    EXPECT_EQ(obj.value("parts", -1), c.parts);
    EXPECT_EQ(obj["headers"].value("storageClass", ""), "STANDARD_IA");
    // The "?" default tells an absent field from the empty ACL expected for Kodo.
    EXPECT_EQ(obj["headers"].value("acl", "?"), GetParam().wantAcl);
  }
  // After both cases no multipart upload may remain open in the simulator.
  EXPECT_TRUE(dst_->State()["uploads"].empty());
}

// The provider name becomes the test name suffix, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, MigrationTaskTosKodoTest,
    ::testing::Values(Provider{"TOS", &fl::testing::MakeTosFake, "IA", "public-read"},
                      Provider{"KODO", &fl::testing::MakeKodoFake, "1", ""}),
    [](const ::testing::TestParamInfo<Provider>& info) { return info.param.name; });

}  // namespace
}  // namespace fl::mig_worker
