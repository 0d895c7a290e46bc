// Set-up of the agent and worker profiles on real directories, and the flush
// of queued records at exit.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log_testutil.h"

namespace fl::log {
namespace {

using testing::Exists;
using testing::Lines;
using testing::ReadFile;
using testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Limit handed to FlushAll. Tests assert its result before reading files, so a flush that does not
// finish fails there and not as a puzzling line count.
constexpr auto kWait = std::chrono::seconds(10);

// The profiles, queue length, blocking mode and agent format are process-wide, so each test starts
// from a reset and puts the settings back afterwards. The scratch directory belongs to the single
// test.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseUtc();
    ResetProfilesForTesting();
    // What the process start-up sets before Init.
    SetLogBufferLength(10240);
    SetLogWithBlocking(false);
    SetAgentLogFormat("[%t %d] [%L] %M");
  }
  void TearDown() override {
    ResetProfilesForTesting();
    SetLogBufferLength(1024);
    SetLogWithBlocking(true);
    SetAgentLogFormat("[%D %T] [%L] (%S) %M");
  }
  ScratchDir dir_;
};

TEST_F(InitTest, DefaultSettings) {
  // SetUp has already replaced the settings, so they are restored by hand first. The framework
  // calls TearDown again after the test, which means it must bear running twice.
  TearDown();
  EXPECT_EQ(LogBufferLength(), 1024u);
  EXPECT_TRUE(LogWithBlocking());
  EXPECT_EQ(AgentLogFormat(), "[%D %T] [%L] (%S) %M");
}

TEST_F(InitTest, AgentWarningsGoToBothFilesInfoOnlyToMainFile) {
  const std::string logs = dir_.File("a/b/logs");  // missing parents are created
  ASSERT_TRUE(InitAgentLog("agent", "info", logs, false, "H", 3).ok());

  AgentLogger().Info("agent start success");
  AgentLogger().Debug("below the level");
  Status st = AgentLogger().Warn("[task:%s] slow", "t9");
  EXPECT_EQ(st.ToString(), "[task:t9] slow");
  // Records are queued and written later, so the files can be compared only after a successful
  // flush.
  ASSERT_TRUE(FlushAll(kWait));

  // Mirrors the "[%t %d]" part of the agent format chosen in SetUp: hours and minutes, then the
  // date. Changing that format means changing this pattern.
  const std::string stamp = "\\[[0-9]{2}:[0-9]{2} [0-9]{2}/[0-9]{2}/[0-9]{2}\\] ";
  auto main_lines = Lines(ReadFile(logs + "/agent.log"));
  ASSERT_EQ(main_lines.size(), 2u);
  EXPECT_THAT(main_lines[0], MatchesRegex(stamp + "\\[INFO\\] agent start success"));
  EXPECT_THAT(main_lines[1], MatchesRegex(stamp + "\\[WARN\\] \\[task:t9\\] slow"));
  auto wf_lines = Lines(ReadFile(logs + "/agent.wf.log"));
  ASSERT_EQ(wf_lines.size(), 1u);
  EXPECT_THAT(wf_lines[0], MatchesRegex(stamp + "\\[WARN\\] \\[task:t9\\] slow"));

  // A second Init changes nothing and leaves the first set-up working.
  const std::string other = dir_.File("other");
  Status again = InitAgentLog("agent", "debug", other, false, "H", 3);
  EXPECT_EQ(again.ToString(), "Initialized Already");
  // The refusal comes before any directory is made, so a repeated Init leaves no trace on disk.
  EXPECT_FALSE(Exists(other));
  AgentLogger().Debug("still below");
  AgentLogger().Info("still here");
  ASSERT_TRUE(FlushAll(kWait));
  // Two lines from before plus "still here". The Debug record is missing because the first call's
  // "info" level still holds, not the second call's "debug".
  EXPECT_EQ(Lines(ReadFile(logs + "/agent.log")).size(), 3u);
}

TEST_F(InitTest, WorkerErrorLevelStillWritesAccessRecords) {
  ASSERT_TRUE(InitWorkerLog("worker", "error", dir_.path(), false, "H", 0).ok());

  // Both this record and the warning are below "error" and reach no file. The access logger does
  // not follow that level, so its Info record is still written.
  WorkerLogger().Info("[logid:%d] started", 1);
  WorkerLogger().Warn("[logid:%d] slow", 1).IgnoreError();
  WorkerAccessLogger().Info("GET bucket/key 200");
  // Must stay directly above the Error call: the expected source line is computed as the next one,
  // and anything inserted between them breaks the match.
  int line = __LINE__ + 1;
  WorkerLogger().Error("[logid:%d] put failed", 2).IgnoreError();
  ASSERT_TRUE(FlushAll(kWait));

  auto access = Lines(ReadFile(dir_.File("worker.log")));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_THAT(access[0], MatchesRegex("\\[NOTICE\\] [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} GET bucket/key 200"));
  auto wf = Lines(ReadFile(dir_.File("worker.log.wf")));
  ASSERT_EQ(wf.size(), 1u);
  // The fraction has one to three digits because the worker does not pad milliseconds.
  EXPECT_THAT(wf[0], MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{1,3}\\] "
                                  "\\[EROR\\] \\(init_test\\.cc:" +
                                  std::to_string(line) + "\\) \\[logid:2\\] put failed"));
  EXPECT_EQ(InitWorkerLog("worker", "info", dir_.path(), false, "H", 0).ToString(),
            "Initialized Already");
}

TEST_F(InitTest, BothProfilesShareADirectory) {
  ASSERT_TRUE(InitAgentLog("agent", "info", dir_.path(), false, "H", 0).ok());
  ASSERT_TRUE(InitWorkerLog("worker", "info", dir_.path(), false, "H", 0).ok());
  AgentLogger().Info("from agent");
  WorkerLogger().Info("from worker");
  ASSERT_TRUE(FlushAll(kWait));
  EXPECT_THAT(ReadFile(dir_.File("agent.log")), HasSubstr("from agent"));
  // With the worker profile, ordinary records go to the ".wf" file even at info level;
  // "worker.log" receives access records only.
  EXPECT_THAT(ReadFile(dir_.File("worker.log.wf")), HasSubstr("from worker"));
  EXPECT_EQ(ReadFile(dir_.File("worker.log")), "");
  // An exact set: the empty "worker.log" is created by Init without waiting for a first record,
  // and no other file may appear.
  EXPECT_EQ(testing::ListDir(dir_.path()),
            (std::set<std::string>{"agent.log", "agent.wf.log", "worker.log", "worker.log.wf"}));
}

TEST_F(InitTest, DirectoryThatCannotBeMadeFailsAndSaysSoOnStdout) {
  // A regular file used as a parent directory makes creation fail whatever the user's permissions,
  // so the test also works when run as root.
  testing::WriteFile(dir_.File("plain"), "x");
  const std::string bad = dir_.File("plain/logs");
  ::testing::internal::CaptureStdout();
  Status st = InitAgentLog("agent", "info", bad, false, "H", 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), HasSubstr(bad));
  EXPECT_THAT(out, HasSubstr("] [EROR] Init(), in logDirCreate(" + bad + ")\n"));
  // CRITICAL is the highest level, so refusing it shows that no filter at all was installed.
  EXPECT_FALSE(AgentLogger().Accepts(Level::CRITICAL));
  // The profile was not marked initialised: a good directory works next.
  EXPECT_TRUE(InitAgentLog("agent", "info", dir_.path(), false, "H", 0).ok());
}

TEST_F(InitTest, FileThatCannotBeOpenedFailsAndNamesIt) {
  const std::string wf = dir_.File("worker.log.wf");
  // Opening a directory for writing fails for every user, which forces the error on this one file
  // while the log directory itself is usable.
  std::filesystem::create_directories(wf);  // a directory where the file belongs
  ::testing::internal::CaptureStderr();
  Status st = InitWorkerLog("worker", "info", dir_.path(), false, "H", 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), HasSubstr("\"" + wf + "\""));
  EXPECT_THAT(err, HasSubstr("FileLogWriter(\"" + wf + "\"): "));
  // Nothing of the half-built profile is left installed.
  EXPECT_FALSE(WorkerAccessLogger().Accepts(Level::CRITICAL));
  EXPECT_FALSE(WorkerLogger().Accepts(Level::CRITICAL));
}

TEST_F(InitTest, StdoutFlagAddsAConsoleCopy) {
  // The level name limits the console copy as well as the file, so the Info record below must not
  // be printed.
  ASSERT_TRUE(InitWorkerLog("worker", "warning", dir_.path(), true, "H", 0).ok());
  ::testing::internal::CaptureStdout();
  WorkerLogger().Info("not shown");
  WorkerLogger().Warn("shown %d", 1).IgnoreError();
  // Read without a flush, so the test relies on the console line being out by the time Warn
  // returns.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, MatchesRegex("\\[[0-9/ :]+\\] \\[WARN\\] shown 1\n"));
}

TEST_F(InitTest, RecordsQueuedAtExitAreWritten) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters once threads may exist. The child therefore repeats the lines above EXPECT_EXIT
  // too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed path under the temporary directory lets parent and child agree on the place. Being
  // outside the scratch directory, it has to be removed by hand before and after.
  const std::string logs = ::testing::TempDir() + "fl_log_exit_flush";
  std::filesystem::remove_all(logs);
  // Also used as the queue length, so the whole run fits in the queue and much of it can still be
  // waiting when exit is called.
  constexpr int kRecords = 50000;
  // Exit code 3 marks a failed Init, and _Exit skips the at-exit handlers on that path. Only code
  // 0 passes.
  EXPECT_EXIT(
      {
        SetLogBufferLength(kRecords);
        SetLogWithBlocking(true);
        if (!InitWorkerLog("worker", "info", logs, false, "H", 0).ok()) std::_Exit(3);
        for (int i = 0; i < kRecords; ++i) WorkerAccessLogger().Info("record %d", i);
        std::exit(0);  // no explicit flush: the at-exit handler must write the queue
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = Lines(ReadFile(logs + "/worker.log"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRecords));
  if (!lines.empty()) {
    // Numbering starts at 0, so the last of 50000 records is 49999. Together with the count this
    // shows that the end of the queue was written too.
    EXPECT_THAT(lines.back(), HasSubstr("record 49999"));
  }
  std::filesystem::remove_all(logs);
}

}  // namespace
}  // namespace fl::log
