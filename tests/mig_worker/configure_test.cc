#include "mig_worker/configure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

namespace fs = std::filesystem;

class WorkerConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/worker_configure_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(WorkerConfigureTest, CompletesLevelCpusAndBandwidth) {
  Configure c;
  c.Server.LogPath = dir_ + "/logs/worker";
  c.Server.LogLevel = "verbose";
  c.Server.MaxCpus = 1;
  c.Worker.MaxBandWidth = 200;
  c.Migration.BlockSize = 1;
  std::ostringstream out;
  ASSERT_TRUE(c.CheckValid(out).ok());
  EXPECT_TRUE(fs::is_directory(c.Server.LogPath));
  EXPECT_EQ(c.Server.LogLevel, "INFO");
  EXPECT_EQ(c.Server.MaxCpus, 8);
  EXPECT_EQ(c.Worker.MaxBandWidth, 26214400);
  EXPECT_EQ(out.str(),
            "\"LogLevel\" not corrent, set INFO default.\n"
            "\"MaxCpus\" must granter than 1, set 8 default.\n");

  Configure ok;
  ok.Server.LogPath = dir_;
  ok.Server.LogLevel = "Error";
  ok.Server.MaxCpus = 2;
  ok.Migration.BlockSize = 8 << 20;
  std::ostringstream quiet;
  ASSERT_TRUE(ok.CheckValid(quiet).ok());
  EXPECT_EQ(ok.Server.LogLevel, "Error");
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(WorkerConfigureTest, SourceReadLimitBecomesBytesPerSecond) {
  struct Case {
    int64_t mbps;
    int64_t bytes;
  } cases[] = {{16, 2097152}, {0, 0}, {-1, 0}, {8000, 1048576000}};
  for (const Case& k : cases) {
    Configure c;
    c.Server.LogPath = dir_;
    c.Migration.BlockSize = 1;
    c.Worker.SourceReadLimit = k.mbps;
    std::ostringstream out;
    ASSERT_TRUE(c.CheckValid(out).ok()) << k.mbps;
    EXPECT_EQ(c.Worker.SourceReadLimit, k.bytes) << k.mbps;
  }
  Configure huge;
  huge.Server.LogPath = dir_;
  huge.Migration.BlockSize = 1;
  huge.Worker.SourceReadLimit = int64_t{1} << 60;
  std::ostringstream out;
  EXPECT_EQ(huge.CheckValid(out).ToString(),
            "\"SourceReadLimit\" 1152921504606846976 Mbit/s is out of range");
}

TEST_F(WorkerConfigureTest, LogDirectoryFailuresUseTheWorkerTexts) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string path, want_err, want_out;
  } cases[] = {
      {"", "mkdir : no such file or directory",
       "\"LogPath\" not exit, create failed: mkdir : no such file or directory\n"},
      {dir_ + "/file", "stat " + dir_ + "/file: not a directory",
       "\"LogPath\" not correct, err: stat " + dir_ + "/file: not a directory\n"},
  };
  for (const auto& c : cases) {
    Configure cfg;
    cfg.Server.LogPath = c.path;
    cfg.Worker.MaxBandWidth = 5;
    std::ostringstream out;
    Status st = cfg.CheckValid(out);
    EXPECT_EQ(st.ToString(), c.want_err);
    EXPECT_EQ(out.str(), c.want_out);
    EXPECT_EQ(cfg.Worker.MaxBandWidth, 5);  // nothing converted after a failure
  }
}

TEST_F(WorkerConfigureTest, CountsBelowOneActAsOneAndBlockSizeMustBePositive) {
  for (int64_t below : {int64_t{0}, int64_t{-3}}) {
    Configure c;
    c.Server.LogPath = dir_;
    c.Server.MaxCpus = 2;
    c.Server.LogLevel = "INFO";
    c.Worker.MaxConcurrency = below;
    c.Migration.MultiMaxConcurrency = below;
    c.Worker.MaxRetry = below;
    c.Migration.BlockSize = 1024;
    std::ostringstream out;
    ASSERT_TRUE(c.CheckValid(out).ok());
    EXPECT_EQ(c.Worker.MaxConcurrency, 1);
    EXPECT_EQ(c.Migration.MultiMaxConcurrency, 1);
    EXPECT_EQ(c.Worker.MaxRetry, 1);
  }
  Configure keep;
  keep.Server.LogPath = dir_;
  keep.Worker.MaxConcurrency = 64;
  keep.Migration.MultiMaxConcurrency = 8;
  keep.Worker.MaxRetry = 3;
  keep.Migration.BlockSize = 1024;
  std::ostringstream out;
  ASSERT_TRUE(keep.CheckValid(out).ok());
  EXPECT_EQ(keep.Worker.MaxConcurrency, 64);
  EXPECT_EQ(keep.Migration.MultiMaxConcurrency, 8);
  EXPECT_EQ(keep.Worker.MaxRetry, 3);

  for (int64_t bad : {int64_t{0}, int64_t{-1}}) {
    Configure c;
    c.Server.LogPath = dir_;
    c.Migration.BlockSize = bad;
    std::ostringstream quiet;
    Status st = c.CheckValid(quiet);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), Sprintf("\"BlockSize\" must be greater than 0 bytes, got %d", bad));
  }
}

TEST(MegabitsToBytesTest, ConvertsAndRefusesOverflow) {
  int64_t b = -1;
  EXPECT_TRUE(MegabitsToBytes(100, &b));
  EXPECT_EQ(b, 13107200);
  EXPECT_TRUE(MegabitsToBytes(0, &b));
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(MegabitsToBytes(INT64_MAX / 131072, &b));
  EXPECT_FALSE(MegabitsToBytes(INT64_MAX / 131072 + 1, &b));
}

}  // namespace
}  // namespace fl::mig_worker
