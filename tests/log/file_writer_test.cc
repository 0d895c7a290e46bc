// TimeFileLogWriter on real files and threads: rotation schedules of both
// profiles, backup naming rules, pruning, the bounded queue and failures.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/file_writer.h"
#include "log/log.h"
#include "log_testutil.h"

namespace fl::log {
namespace {

using testing::At;
using testing::Exists;
using testing::GatedClock;
using testing::Lines;
using testing::ListDir;
using testing::ReadFile;
using testing::ScratchDir;
using testing::SetMtime;
using testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(10);

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseUtc(); }

  std::shared_ptr<TimeFileLogWriter> Make(Profile profile, const std::string& name,
                                          int backups = 0, Clock* clock = nullptr) {
    TimeFileLogWriterOptions o;
    o.filename = dir_.File(name);
    o.format = "%M";
    o.unit = "h";
    o.backup_count = backups;
    o.profile = profile;
    o.clock = clock ? clock : &clock_;
    auto w = TimeFileLogWriter::Create(std::move(o));
    EXPECT_TRUE(w.ok()) << w.status().ToString();
    return w.ok() ? w.value() : nullptr;
  }

  static void Put(TimeFileLogWriter& w, const std::string& msg) {
    LogRecord r;
    r.message = msg;
    r.created = std::chrono::system_clock::now();
    w.LogWrite(r);
  }
  static void PutAndFlush(TimeFileLogWriter& w, const std::string& msg) {
    Put(w, msg);
    ASSERT_TRUE(w.Flush(std::chrono::steady_clock::now() + kWait));
  }

  ScratchDir dir_;
  FakeClock clock_{At(10, 30)};
};

TEST_F(FileWriterTest, WorkerRotatesOnTheHourAndNamesBackupAfterLastWrite) {
  const std::string live = dir_.File("worker.log.wf");
  WriteFile(live, "old\n");
  SetMtime(live, At(9, 55));

  auto w = Make(Profile::kWorker, "worker.log.wf");
  ASSERT_TRUE(w);
  // Started at 10:30 with a file last written at 09:55: moved away at once.
  EXPECT_EQ(ReadFile(live + ".2024010209"), "old\n");
  EXPECT_EQ(ReadFile(live), "");
  EXPECT_EQ(w->next_rotate_unix(), At(11, 0));
  EXPECT_EQ(w->path(), live);

  PutAndFlush(*w, "a");
  clock_.SetUnix(At(10, 59, 59));
  PutAndFlush(*w, "b");
  EXPECT_EQ(ReadFile(live), "a\nb\n");

  clock_.SetUnix(At(11, 0));
  PutAndFlush(*w, "c");
  EXPECT_EQ(ReadFile(live + ".2024010210"), "a\nb\n");
  EXPECT_EQ(ReadFile(live), "c\n");
  EXPECT_EQ(w->next_rotate_unix(), At(12, 0));

  // An idle stretch of hours yields one backup, named after the period the
  // schedule was in, not empty files for each hour.
  clock_.SetUnix(At(14, 20));
  PutAndFlush(*w, "d");
  EXPECT_EQ(ReadFile(live + ".2024010211"), "c\n");
  EXPECT_EQ(w->next_rotate_unix(), At(15, 0));
  EXPECT_EQ(ListDir(dir_.path()).size(), 4u);
}

TEST_F(FileWriterTest, AgentScheduleRunsOneIntervalFromItsStartingPoint) {
  // Written at 09:55, started at 10:30: less than an hour ago, no rotation.
  const std::string fresh = dir_.File("agent.log");
  WriteFile(fresh, "recent\n");
  SetMtime(fresh, At(9, 55));
  auto a = Make(Profile::kAgent, "agent.log");
  ASSERT_TRUE(a);
  EXPECT_EQ(ListDir(dir_.path()), std::set<std::string>{"agent.log"});
  EXPECT_EQ(a->next_rotate_unix(), At(11, 30));  // the first rotation restarts from now

  // Written at 09:10: more than an hour ago, moved to a backup named for 09.
  const std::string stale = dir_.File("agent.wf.log");
  WriteFile(stale, "stale\n");
  SetMtime(stale, At(9, 10));
  auto b = Make(Profile::kAgent, "agent.wf.log");
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadFile(stale + ".2024-01-02_09"), "stale\n");

  PutAndFlush(*a, "x");
  clock_.SetUnix(At(11, 30));
  PutAndFlush(*a, "y");
  EXPECT_EQ(ReadFile(fresh + ".2024-01-02_10"), "recent\nx\n");
  EXPECT_EQ(ReadFile(fresh), "y\n");
  EXPECT_EQ(a->next_rotate_unix(), At(12, 30));
}

TEST_F(FileWriterTest, ExistingBackupNameKeptByWorkerReplacedByAgent) {
  const std::string wlive = dir_.File("worker.log.wf");
  WriteFile(wlive, "live\n");
  SetMtime(wlive, At(9, 55));
  WriteFile(wlive + ".2024010209", "earlier backup\n");
  auto w = Make(Profile::kWorker, "worker.log.wf");
  ASSERT_TRUE(w);
  EXPECT_EQ(ReadFile(wlive + ".2024010209"), "earlier backup\n");
  PutAndFlush(*w, "more");
  EXPECT_EQ(ReadFile(wlive), "live\nmore\n");

  const std::string alive = dir_.File("agent.log");
  WriteFile(alive, "live\n");
  SetMtime(alive, At(9, 10));
  WriteFile(alive + ".2024-01-02_09", "earlier backup\n");
  auto a = Make(Profile::kAgent, "agent.log");
  ASSERT_TRUE(a);
  EXPECT_EQ(ReadFile(alive + ".2024-01-02_09"), "live\n");
  PutAndFlush(*a, "more");
  EXPECT_EQ(ReadFile(alive), "more\n");
}

TEST_F(FileWriterTest, PruningKeepsNewestBackupsOfThisFileOnly) {
  struct Case {
    Profile profile;
    std::string base;
    std::vector<std::string> backups;  // oldest first
    std::vector<std::string> strangers;
  } cases[] = {
      {Profile::kWorker,
       "worker.log.wf",
       {"2024010101", "2024010102", "2024010103", "2024010104", "2024010105"},
       {"worker.log.2024010101", "worker.log.wf.20240101", "worker.log.wf.2024010101x",
        "worker.log.wf.2024-01-01_01"}},
      {Profile::kAgent,
       "agent.log",
       {"2023-12-31_23", "2024-01-01_01", "2024-01-01_02", "2024-01-01_10", "2024-01-02_00"},
       {"agent.wf.log.2023-12-31_00", "agent.log.2023123100", "agent.log.2023-12-31_0"}},
  };
  for (const auto& c : cases) {
    for (int backups : {3, 0}) {
      ScratchDir d;
      for (const auto& b : c.backups) WriteFile(d.File(c.base + "." + b), b);
      for (const auto& s : c.strangers) WriteFile(d.File(s), s);
      TimeFileLogWriterOptions o;
      o.filename = d.File(c.base);
      o.format = "%M";
      o.backup_count = backups;
      o.profile = c.profile;
      o.clock = &clock_;
      auto w = TimeFileLogWriter::Create(std::move(o));
      ASSERT_TRUE(w.ok()) << w.status().ToString();

      std::set<std::string> want(c.strangers.begin(), c.strangers.end());
      want.insert(c.base);
      for (size_t i = 0; i < c.backups.size(); ++i) {
        if (backups == 0 || i >= 2) want.insert(c.base + "." + c.backups[i]);
      }
      EXPECT_EQ(ListDir(d.path()), want) << c.base << " backups=" << backups;

      // A rotation later prunes again: the live file never counts, the new
      // backup does.
      clock_.SetUnix(At(13, 0));
      PutAndFlush(*w.value(), "r");
      size_t matching = 0;
      for (const auto& n : ListDir(d.path())) {
        if (n.rfind(c.base + ".", 0) == 0 &&
            MatchesSuffixPattern(c.profile == Profile::kAgent ? "%Y-%m-%d_%H" : "%Y%m%d%H",
                                 n.substr(c.base.size() + 1))) {
          ++matching;
        }
      }
      EXPECT_EQ(matching, backups == 0 ? 6u : 3u) << c.base << " backups=" << backups;
      EXPECT_TRUE(Exists(d.File(c.base)));
      clock_.SetUnix(At(10, 30));
    }
  }
}

TEST_F(FileWriterTest, FullQueueDropsForThatWriterOnly) {
  GatedClock gated(At(10, 30));
  TimeFileLogWriterOptions o;
  o.filename = dir_.File("slow.log");
  o.format = "%M";
  o.profile = Profile::kWorker;
  o.buffer_length = 2;
  o.blocking = false;
  o.clock = &gated;
  auto slow_r = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(slow_r.ok());
  auto slow = slow_r.value();
  o.filename = dir_.File("fast.log");
  o.clock = &clock_;
  auto fast_r = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(fast_r.ok());
  auto fast = fast_r.value();

  Logger lg(Profile::kWorker);
  lg.AddFilter("log", Level::INFO, slow);
  lg.AddFilter("log_wf", Level::INFO, fast);

  gated.Shut();
  lg.Info("r0");
  gated.WaitForWaiter();  // slow's thread holds r0; its queue is empty
  lg.Info("r1");
  ASSERT_TRUE(fast->Flush(std::chrono::steady_clock::now() + kWait));
  lg.Info("r2");
  ASSERT_TRUE(fast->Flush(std::chrono::steady_clock::now() + kWait));
  lg.Info("r3");  // slow's queue holds r1, r2: dropped there
  EXPECT_EQ(slow->dropped(), 1u);
  EXPECT_EQ(fast->dropped(), 0u);
  EXPECT_FALSE(slow->Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

  gated.Open();
  ASSERT_TRUE(FlushAll(kWait));
  EXPECT_EQ(ReadFile(dir_.File("slow.log")), "r0\nr1\nr2\n");
  EXPECT_EQ(ReadFile(dir_.File("fast.log")), "r0\nr1\nr2\nr3\n");
}

TEST_F(FileWriterTest, BlockingModeWaitsForRoomAndLosesNothing) {
  GatedClock gated(At(10, 30));
  TimeFileLogWriterOptions o;
  o.filename = dir_.File("b.log");
  o.format = "%M";
  o.buffer_length = 1;
  o.blocking = true;
  o.clock = &gated;
  auto w = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(w.ok());
  gated.Shut();
  Put(*w.value(), "1");
  gated.WaitForWaiter();
  Put(*w.value(), "2");
  std::atomic<bool> returned{false};
  std::thread t([&] {
    Put(*w.value(), "3");
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  gated.Open();
  t.join();
  w.value()->Close();
  EXPECT_EQ(ReadFile(dir_.File("b.log")), "1\n2\n3\n");
  EXPECT_EQ(w.value()->dropped(), 0u);
}

// The writer is woken only for the first record after an idle spell and
// for a full batch or queue: records that nobody flushes still reach the
// file, and producers racing on a short blocking queue lose nothing and keep
// their order.
TEST_F(FileWriterTest, RecordsArriveWithoutFlushAndUnderContention) {
  for (const size_t buffer_length : {size_t{1}, size_t{3}, size_t{1024}}) {
    TimeFileLogWriterOptions o;
    o.filename = dir_.File("c" + std::to_string(buffer_length) + ".log");
    o.format = "%M";
    o.buffer_length = buffer_length;
    o.blocking = true;
    o.clock = &clock_;
    auto made = TimeFileLogWriter::Create(o);
    ASSERT_TRUE(made.ok());
    auto w = made.value();

    // A lone record, nothing after it, reaching a writer that has gone idle:
    // written once the writer's wait ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Put(*w, "lone");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ReadFile(o.filename) != "lone\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(ReadFile(o.filename), "lone\n") << "buffer_length " << buffer_length;

    constexpr int kThreads = 6, kEach = 700;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Put(*w, std::to_string(t) + " " + std::to_string(i));
          if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(w->Flush(std::chrono::steady_clock::now() + kWait)) << buffer_length;
    const auto lines = Lines(ReadFile(o.filename));
    ASSERT_EQ(lines.size(), size_t{1 + kThreads * kEach}) << buffer_length;
    std::vector<int> next(kThreads, 0);
    for (size_t k = 1; k < lines.size(); ++k) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(lines[k].c_str(), "%d %d", &t, &i), 2) << lines[k];
      ASSERT_EQ(i, next[t]++) << "thread " << t << ", buffer_length " << buffer_length;
    }
    EXPECT_EQ(w->dropped(), 0u);
    w->Close();
  }
}

// Everything written to a tmpfile() error stream so far.
std::string ReadStream(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

TEST_F(FileWriterTest, FailedRotationKeepsTheLiveFileAndRetriesWithBackoff) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const std::string live = dir_.File("agent.log");
  TimeFileLogWriterOptions o;
  o.filename = live;
  o.format = "%M";
  o.profile = Profile::kAgent;
  o.blocking = true;
  o.buffer_length = 2;
  o.clock = &clock_;
  o.error_out = err;
  auto made = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(made.ok());
  TimeFileLogWriter& w = *made.value();
  PutAndFlush(w, "kept");

  // The backup name is taken by a non-empty directory, which cannot be
  // removed: the due rotation fails, and the live file keeps the records.
  const std::string blocker = live + ".2024-01-02_10";
  std::filesystem::create_directories(blocker + "/x");
  clock_.SetUnix(At(11, 30));
  PutAndFlush(w, "during");
  EXPECT_EQ(w.rotation_failures(), 1u);
  PutAndFlush(w, "same second");  // within the retry delay: no new attempt
  EXPECT_EQ(w.rotation_failures(), 1u);
  clock_.SetUnix(At(11, 30, 1));
  PutAndFlush(w, "retried");  // second attempt; the next waits two seconds
  EXPECT_EQ(w.rotation_failures(), 2u);
  clock_.SetUnix(At(11, 30, 2));
  PutAndFlush(w, "waiting");
  EXPECT_EQ(w.rotation_failures(), 2u);
  EXPECT_EQ(ReadFile(live), "kept\nduring\nsame second\nretried\nwaiting\n");
  EXPECT_FALSE(w.stopped());

  // One note for both failures, in the line format of the profile.
  std::string text = ReadStream(err);
  EXPECT_THAT(text, ::testing::StartsWith("NewTimeFileLogWriter(\"" + live + "\"): Rotate: remove " +
                                          blocker + ": "));
  EXPECT_EQ(Lines(text).size(), 2u) << text;  // the error text ends in its own line feed

  // The cause goes away: the next attempt rotates and logging carries on.
  std::filesystem::remove_all(blocker);
  clock_.SetUnix(At(11, 30, 3));
  PutAndFlush(w, "after");
  EXPECT_EQ(ReadFile(blocker), "kept\nduring\nsame second\nretried\nwaiting\n");
  EXPECT_EQ(ReadFile(live), "after\n");
  EXPECT_EQ(w.next_rotate_unix(), At(12, 30, 3));
  EXPECT_EQ(w.dropped(), 0u);
  EXPECT_THAT(ReadStream(err),
              HasSubstr("NewTimeFileLogWriter(\"" + live +
                        "\"): logging resumed after 2 failed rotation attempts; 0 records "
                        "dropped\n"));
  std::fclose(err);
}

TEST_F(FileWriterTest, VanishedDirectoryDropsRecordsUntilItIsBack) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const std::string dir = dir_.File("logs");
  std::filesystem::create_directories(dir);
  const std::string live = dir + "/worker.log.wf";
  TimeFileLogWriterOptions o;
  o.filename = live;
  o.format = "%M";
  o.clock = &clock_;
  o.error_out = err;
  auto made = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(made.ok());
  TimeFileLogWriter& w = *made.value();
  PutAndFlush(w, "a");

  std::filesystem::remove_all(dir);
  clock_.SetUnix(At(11, 0));
  PutAndFlush(w, "b");  // the rotation cannot open a file: dropped
  clock_.SetUnix(At(11, 0, 1));
  PutAndFlush(w, "c");
  EXPECT_EQ(w.rotation_failures(), 2u);
  EXPECT_EQ(w.dropped(), 2u);
  EXPECT_THAT(ReadStream(err), ::testing::MatchesRegex("FileLogWriter\\(\"" + live +
                                                       "\"\\): open .*: No such file or "
                                                       "directory\n"));

  std::filesystem::create_directories(dir);
  clock_.SetUnix(At(11, 0, 3));
  PutAndFlush(w, "d");
  EXPECT_EQ(ReadFile(live), "d\n");
  EXPECT_EQ(w.dropped(), 2u);
  EXPECT_THAT(ReadStream(err), HasSubstr("): logging resumed after 2 failed rotation attempts; 2 "
                                         "records dropped\n"));
  std::fclose(err);
}

TEST_F(FileWriterTest, NoDescriptorLeftKeepsWritingTheLiveFileAndRotatesLater) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const std::string live = dir_.File("worker.log.wf");
  TimeFileLogWriterOptions o;
  o.filename = live;
  o.format = "%M";
  o.clock = &clock_;
  o.error_out = err;
  auto made = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(made.ok());
  TimeFileLogWriter& w = *made.value();
  PutAndFlush(w, "a");

  // The failed rotation destroys a Status. UBSan's vptr check needs a
  // descriptor (a pipe) the first time it meets a dynamic type; let it meet
  // that one while descriptors are still free.
  Status::Error("warm-up").IgnoreError();

  // The soft limit at the lowest free descriptor: no file can be opened.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  clock_.SetUnix(At(11, 0));
  Put(w, "b");
  const bool flushed = w.Flush(std::chrono::steady_clock::now() + kWait);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(w.rotation_failures(), 1u);
  EXPECT_EQ(ReadFile(live), "a\nb\n");  // the move to the backup was undone
  EXPECT_FALSE(Exists(live + ".2024010210"));
  EXPECT_THAT(ReadStream(err), HasSubstr("): open " + live + ": Too many open files\n"));

  clock_.SetUnix(At(11, 0, 1));
  PutAndFlush(w, "c");
  EXPECT_EQ(ReadFile(live + ".2024010210"), "a\nb\n");
  EXPECT_EQ(ReadFile(live), "c\n");
  EXPECT_EQ(w.dropped(), 0u);
  EXPECT_THAT(ReadStream(err), HasSubstr("): logging resumed after 1 failed rotation attempts; 0 "
                                         "records dropped\n"));
  std::fclose(err);
}

TEST_F(FileWriterTest, CreateFailsWhenTheFileCannotBeOpened) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const std::string name = dir_.File("worker.log.wf");
  std::filesystem::create_directories(name);  // a directory where the file should be
  TimeFileLogWriterOptions o;
  o.filename = name;
  o.profile = Profile::kWorker;
  o.clock = &clock_;  // 10:30 of 2024, before the directory's real mtime: no rotation
  o.error_out = err;
  auto w = TimeFileLogWriter::Create(o);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.status().ToString(), HasSubstr("FileLogWriter(\"" + name + "\"): open "));
  std::rewind(err);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  EXPECT_THAT(std::string(buf, n), ::testing::MatchesRegex("FileLogWriter\\(\".*\"\\): open .*\n"));

  o.unit = "Q";
  o.filename = dir_.File("other.log");
  o.error_out = std::tmpfile();
  auto bad_unit = TimeFileLogWriter::Create(o);
  std::fclose(o.error_out);
  EXPECT_FALSE(bad_unit.ok());
  EXPECT_FALSE(Exists(dir_.File("other.log")));
}

TEST_F(FileWriterTest, CloseWritesEverythingQueuedAndFilesAre0644) {
  auto w = Make(Profile::kWorker, "c.log");
  ASSERT_TRUE(w);
  for (int i = 0; i < 500; ++i) Put(*w, "line " + std::to_string(i));
  w->Close();
  auto lines = Lines(ReadFile(dir_.File("c.log")));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 499");
  Put(*w, "after close");
  EXPECT_EQ(Lines(ReadFile(dir_.File("c.log"))).size(), 500u);

  mode_t old = umask(0);
  auto p = Make(Profile::kWorker, "perm.log");
  umask(old);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::filesystem::status(dir_.File("perm.log")).permissions(),
            std::filesystem::perms(0644));
}

// Repeated records: a run of records equal to one of the last few
// different ones becomes one count line, written before the record that
// ends the run, at Flush or at Close; anything else is written as it came.
TEST_F(FileWriterTest, RepeatedRecordsAreCountedNotWritten) {
  struct Rec {
    std::string message;
    Level level = Level::ERROR;
    std::string source = "worker.cc:1";
  };
  struct Case {
    std::string name;
    std::vector<Rec> records;
    std::string want;  // the file after Close
  } cases[] = {
      {"run ended by another record",
       {{"a"}, {"a"}, {"a"}, {"a"}, {"b"}},
       "EROR worker.cc:1 a\nEROR worker.cc:1 a (repeated 3 times)\nEROR worker.cc:1 b\n"},
      {"a single repeat is written as it is",
       {{"a"}, {"a"}, {"b"}},
       "EROR worker.cc:1 a\nEROR worker.cc:1 a\nEROR worker.cc:1 b\n"},
      {"run ended by Close",
       {{"a"}, {"a"}, {"a"}},
       "EROR worker.cc:1 a\nEROR worker.cc:1 a (repeated 2 times)\n"},
      {"level or source differs: not a repeat",
       {{"a"}, {"a", Level::WARNING}, {"a", Level::ERROR, "worker.cc:2"}, {"ab"}, {"b"}},
       "EROR worker.cc:1 a\nWARN worker.cc:1 a\nEROR worker.cc:2 a\nEROR worker.cc:1 ab\n"
       "EROR worker.cc:1 b\n"},
      // A failing loop's two lines, over and over: each counted.
      {"a cycle of two lines",
       {{"fetch failed"},
        {"fetched 0", Level::INFO},
        {"fetch failed"},
        {"fetched 0", Level::INFO},
        {"fetch failed"},
        {"fetched 0", Level::INFO},
        {"stopped", Level::INFO}},
       "EROR worker.cc:1 fetch failed\nINFO worker.cc:1 fetched 0\n"
       "EROR worker.cc:1 fetch failed (repeated 2 times)\n"
       "INFO worker.cc:1 fetched 0 (repeated 2 times)\nINFO worker.cc:1 stopped\n"},
      // Counted lines are written in the order of their last repeat.
      {"single repeats keep their order",
       {{"a"}, {"b"}, {"b"}, {"a"}, {"c"}},
       "EROR worker.cc:1 a\nEROR worker.cc:1 b\nEROR worker.cc:1 b\nEROR worker.cc:1 a\n"
       "EROR worker.cc:1 c\n"},
      // Only the last kRecentLines different records are looked at.
      {"a record older than the recent ones is written again",
       {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"1"}, {"5"}},
       "EROR worker.cc:1 1\nEROR worker.cc:1 2\nEROR worker.cc:1 3\nEROR worker.cc:1 4\n"
       "EROR worker.cc:1 5\nEROR worker.cc:1 1\nEROR worker.cc:1 5\n"},
  };
  static_assert(TimeFileLogWriter::kRecentLines == 4);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeFileLogWriterOptions o;
    o.filename = dir_.File("r" + std::to_string(n++) + ".log");
    o.format = "%L %S %M";
    o.clock = &clock_;
    auto made = TimeFileLogWriter::Create(o);
    ASSERT_TRUE(made.ok());
    auto w = made.value();
    for (const Rec& r : c.records) {
      LogRecord rec;
      rec.level = r.level;
      rec.source = r.source;
      rec.message = r.message;
      rec.created = std::chrono::system_clock::now();
      w->LogWrite(rec);
    }
    w->Close();
    EXPECT_EQ(ReadFile(o.filename), c.want);
    EXPECT_EQ(w->dropped(), 0u);
  }
}

TEST_F(FileWriterTest, CountOfRepeatsIsWrittenAtFlushAndAfterTheInterval) {
  TimeFileLogWriterOptions o;
  o.filename = dir_.File("flush.log");
  o.format = "[%D %T] [%L] (%S) %M";
  o.profile = Profile::kWorker;
  o.clock = &clock_;
  auto made = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(made.ok());
  auto w = made.value();
  Logger lg(Profile::kWorker);
  lg.AddFilter("log_wf", Level::INFO, w);
  // One call site: the records have the same source.
  auto fail = [&lg] { lg.Error("getTask error: %s", "invalid token").IgnoreError(); };
  for (int i = 0; i < 5; ++i) fail();
  ASSERT_TRUE(w->Flush(std::chrono::steady_clock::now() + kWait));
  auto lines = Lines(ReadFile(o.filename));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(o.filename);
  // The count line keeps the record's level and source.
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            R"(\[[0-9-]+ [0-9:.]+\] \[EROR\] \(file_writer_test\.cc:[0-9]+\) )"
                            R"(getTask error: invalid token \(repeated 4 times\))"));
  // After a Flush the same record is counted again from nothing.
  for (int i = 0; i < 3; ++i) fail();
  ASSERT_TRUE(w->Flush(std::chrono::steady_clock::now() + kWait));
  lines = Lines(ReadFile(o.filename));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr("invalid token (repeated 3 times)"));
  w->Close();

  // With nothing else arriving and nobody flushing, the count is written
  // once the interval has passed since the first repeat.
  o.filename = dir_.File("interval.log");
  o.format = "%M";
  o.repeat_interval = std::chrono::milliseconds(200);
  made = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(made.ok());
  w = made.value();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) Put(*w, "same");
  const auto deadline = start + kWait;
  while (ReadFile(o.filename) != "same\nsame (repeated 3 times)\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(o.filename), "same\nsame (repeated 3 times)\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  w->Close();
  EXPECT_EQ(ReadFile(o.filename), "same\nsame (repeated 3 times)\n");

  // An interval of 0 writes every record.
  o.filename = dir_.File("every.log");
  o.repeat_interval = std::chrono::milliseconds(0);
  made = TimeFileLogWriter::Create(o);
  ASSERT_TRUE(made.ok());
  for (int i = 0; i < 3; ++i) Put(*made.value(), "same");
  made.value()->Close();
  EXPECT_EQ(ReadFile(o.filename), "same\nsame\nsame\n");
}

TEST(SuffixPatternTest, MatchesWholeText) {
  EXPECT_TRUE(MatchesSuffixPattern("%Y%m%d%H", "2024010209"));
  EXPECT_FALSE(MatchesSuffixPattern("%Y%m%d%H", "202401020"));
  EXPECT_FALSE(MatchesSuffixPattern("%Y%m%d%H", "20240102091"));
  EXPECT_FALSE(MatchesSuffixPattern("%Y%m%d%H", "2024O10209"));
  EXPECT_TRUE(MatchesSuffixPattern("%Y-%m-%d_%H", "2024-01-02_15"));
  EXPECT_FALSE(MatchesSuffixPattern("%Y-%m-%d_%H", "2024-01-02-15"));
  EXPECT_FALSE(MatchesSuffixPattern("%Y-%m-%d_%H", "2024-01-02_15.gz"));
}

}  // namespace
}  // namespace fl::log
