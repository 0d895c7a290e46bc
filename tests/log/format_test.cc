// Level names, message building of the two profiles, record formatting and
// the console line.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/console_writer.h"
#include "log/log.h"
#include "log_testutil.h"

namespace fl::log {
namespace {

using testing::At;
using testing::CollectingWriter;

// Parsing ignores case but takes only the full level words it knows. The four-letter code "WARN"
// is not one of them and falls back to INFO, as do the empty string, "bogus" and even "FINE" and
// "finest", although those two levels exist.
TEST(LevelTest, NamesAndCodes) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"warning", Level::WARNING}, {"WARNING", Level::WARNING}, {"WARN", Level::INFO},
      {"info", Level::INFO},       {"", Level::INFO},           {"debug", Level::DEBUG},
      {"Trace", Level::TRACE},     {"error", Level::ERROR},     {"CRITICAL", Level::CRITICAL},
      {"FINE", Level::INFO},       {"finest", Level::INFO},     {"bogus", Level::INFO},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToLevel(c.text), c.want) << '"' << c.text << '"';

  // The position in this table is the numeric value of the enumerator, so the order here pins the
  // order of Level from 0 (FNST) to 7 (CRIT). A level added or moved needs a change both here and
  // in the loop bound.
  const char* codes[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(LevelCode(static_cast<Level>(i)), codes[i]);
}

// Builds a fixed WARNING record for a chosen instant. The message ends in a percent sign on
// purpose: a formatter that put the message in before splitting on '%' would lose it, as "end%"
// loses its own in the table below.
LogRecord RecordAt(int64_t unix_seconds, int ms) {
  LogRecord r;
  r.level = Level::WARNING;
  r.created = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)) +
              std::chrono::milliseconds(ms);
  r.source = "src.cc:12";
  r.message = "hello 100%";
  return r;
}

TEST(FormatLogRecordTest, DirectivesOfEachProfile) {
  testing::UseUtc();
  // Seven milliseconds show that the worker's fraction is not zero-padded: it prints as ".7", not
  // ".007".
  const LogRecord rec = RecordAt(At(15, 4, 5), 7);
  const std::string pid = std::to_string(::getpid());
  // Both profiles share one directive syntax but differ in the text. Agent %T carries the zone and
  // no fraction, worker %T the fraction and no zone; %t stops at minutes for the agent and at
  // seconds for the worker; %P is empty for the worker.
  struct Case {
    Profile profile;
    const char* format;
    std::string want;
  } cases[] = {
      {Profile::kAgent, "%D", "2024/01/02\n"},
      {Profile::kAgent, "%T", "15:04:05 UTC\n"},
      {Profile::kAgent, "%d", "01/02/24\n"},
      {Profile::kAgent, "%t", "15:04\n"},
      {Profile::kAgent, "%L", "WARN\n"},
      {Profile::kAgent, "%S", "src.cc:12\n"},
      {Profile::kAgent, "%M", "hello 100%\n"},
      {Profile::kAgent, "<%P>", "<" + pid + ">\n"},
      {Profile::kAgent, "[%t %d] [%L] %M", "[15:04 01/02/24] [WARN] hello 100%\n"},
      {Profile::kAgent, "[%D %T] [%L] (%S) %M",
       "[2024/01/02 15:04:05 UTC] [WARN] (src.cc:12) hello 100%\n"},
      {Profile::kWorker, "%D", "2024-01-02\n"},
      {Profile::kWorker, "%T", "15:04:05.7\n"},
      {Profile::kWorker, "%d", "01/02/24\n"},
      {Profile::kWorker, "%t", "15:04:05\n"},
      {Profile::kWorker, "<%P>", "<>\n"},
      {Profile::kWorker, "[%D %T] [%L] (%S) %M",
       "[2024-01-02 15:04:05.7] [WARN] (src.cc:12) hello 100%\n"},
      {Profile::kWorker, "[NOTICE] %D %t %M", "[NOTICE] 2024-01-02 15:04:05 hello 100%\n"},
      // Splitting rules: the first piece is copied, an empty piece prints
      // nothing, an unknown directive prints nothing but its tail is kept.
      {Profile::kWorker, "plain text", "plain text\n"},
      {Profile::kWorker, "a%%b", "a\n"},
      // "50%% %M" splits into "50", "", " ", "M": the space is taken as an
      // (unknown) directive and vanishes.
      {Profile::kWorker, "50%% %M", "50hello 100%\n"},
      {Profile::kAgent, "x%Qyz", "xyz\n"},
      {Profile::kAgent, "end%", "end\n"},
      {Profile::kAgent, "", "\n"},
  };
  // Worked case: "a%%b" splits into "a", "" and "b". The first is copied, the empty piece prints
  // nothing, and "b" is read as an unknown directive with no tail, which leaves "a" and the
  // newline.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(c.format, rec, c.profile), c.want)
        << (c.profile == Profile::kAgent ? "agent " : "worker ") << '"' << c.format << '"';
  }
}

// The order of these calls matters, since each one could pick up a text cached by the call before
// it.
TEST(FormatLogRecordTest, CachedTimesFollowTheRecord) {
  testing::UseUtc();
  // Worker texts change with every millisecond, agent texts with every second;
  // a cached text must never leak onto a record of another instant.
  EXPECT_EQ(FormatLogRecord("%T", RecordAt(At(15, 4, 5), 7), Profile::kWorker), "15:04:05.7\n");
  // Same second as the previous record but another millisecond: a worker cache keyed on seconds
  // alone would return "15:04:05.7" here.
  EXPECT_EQ(FormatLogRecord("%T", RecordAt(At(15, 4, 5), 123), Profile::kWorker),
            "15:04:05.123\n");
  EXPECT_EQ(FormatLogRecord("%T", RecordAt(At(15, 4, 5), 0), Profile::kWorker), "15:04:05.0\n");
  EXPECT_EQ(FormatLogRecord("%T", RecordAt(At(15, 4, 6), 0), Profile::kWorker), "15:04:06.0\n");
  // Returns to an instant already formatted for the worker, so a text shared between the profiles
  // would show up as a missing "UTC".
  EXPECT_EQ(FormatLogRecord("%T", RecordAt(At(15, 4, 5), 7), Profile::kAgent), "15:04:05 UTC\n");
  EXPECT_EQ(FormatLogRecord("%T", RecordAt(At(15, 4, 5), 900), Profile::kAgent),
            "15:04:05 UTC\n");
  // One second after 23:59:59 is midnight of the next day, so the date has to be renewed together
  // with the time.
  EXPECT_EQ(FormatLogRecord("%D %T", RecordAt(At(23, 59, 59) + 1, 0), Profile::kAgent),
            "2024/01/03 00:00:00 UTC\n");
}

// Gives each test one logger per profile, each with its own in-memory writer, so that both
// message-building rules can be compared on the text that reaches a writer. The filters start at
// DEBUG, which lets Info, Warn and Error through.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.AddFilter("log", Level::DEBUG, agent_out_);
    worker_.AddFilter("log", Level::DEBUG, worker_out_);
  }
  // Needs at least one collected record, because back() on an empty container is undefined.
  std::string LastAgent() { return agent_out_->records().back().message; }
  std::string LastWorker() { return worker_out_->records().back().message; }

  Logger agent_{Profile::kAgent};
  Logger worker_{Profile::kWorker};
  std::shared_ptr<CollectingWriter> agent_out_ = std::make_shared<CollectingWriter>();
  std::shared_ptr<CollectingWriter> worker_out_ = std::make_shared<CollectingWriter>();
};

TEST_F(MessageTest, AgentFillsOnlyWhenArgumentsMatchPercentSigns) {
  // One percent sign with two arguments is still filled, and the surplus argument is dropped.
  agent_.Info("task %s started", "t1", "extra");
  EXPECT_EQ(LastAgent(), "task t1 started");
  agent_.Info("task %s lines %d", "t1", 42);
  EXPECT_EQ(LastAgent(), "task t1 lines 42");
  agent_.Info("100% done");
  EXPECT_EQ(LastAgent(), "100% done");
  // Three percent signs and no argument: the text stays raw, so even "%%" is not collapsed. The
  // returned Status carries the same raw text as the record.
  Status st = agent_.Error("50%% of %s");
  EXPECT_EQ(LastAgent(), "50%% of %s");
  EXPECT_EQ(st.ToString(), "50%% of %s");
}

TEST_F(MessageTest, WorkerAlwaysFormatsWithArgumentsAndAtErrorLevels) {
  worker_.Info("[logid:%d] put %s", 7, "obj");
  EXPECT_EQ(LastWorker(), "[logid:7] put obj");
  // Without arguments the worker's Info leaves the text alone, so "%%" stays doubled. Warn below
  // formats even with no arguments, which turns "%%" into "%".
  worker_.Info("raw 50%% text");
  EXPECT_EQ(LastWorker(), "raw 50%% text");
  Status st = worker_.Warn("at 50%% now");
  EXPECT_EQ(LastWorker(), "at 50% now");
  EXPECT_EQ(st.ToString(), "at 50% now");
}

TEST_F(MessageTest, ErrorReturnsTheLoggedMessageEvenWhenFiltered) {
  Status st = worker_.Error("[logid:%d] failed: %s", 3, "boom");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.ToString(), LastWorker());
  EXPECT_EQ(worker_out_->records().back().level, Level::ERROR);

  Logger silent(Profile::kWorker);  // no filters: nothing logged, error still returned
  // The message is built even though no filter accepts it, because the caller still needs it in
  // the Status.
  Status crit = silent.Critical("disk %s", "full");
  EXPECT_EQ(crit.ToString(), "disk full");
}

TEST_F(MessageTest, LevelsBelowEveryFilterDoNothing) {
  Logger lg(Profile::kWorker);
  auto out = std::make_shared<CollectingWriter>();
  lg.AddFilter("log_wf", Level::ERROR, out);
  int calls = 0;
  // A callable stands for a message that is costly to build. It may run only once a filter accepts
  // the level, and the counter proves that it did not.
  lg.Info([&] { ++calls; return std::string("lazy"); });
  lg.Debug([&] { ++calls; return std::string("lazy"); });
  lg.Info("info %d", 1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out->records().empty());
  lg.Error("err").IgnoreError();
  // An assertion that stops the test, as back() is used on the same records further down.
  ASSERT_EQ(out->records().size(), 1u);

  // A second filter on the same writer lowers the logger's effective threshold at once. Fine
  // passes this filter but not the ERROR one, so the callable runs a single time.
  lg.AddFilter("log", Level::FINEST, out);
  lg.Fine([&] { ++calls; return std::string("lazy"); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out->records().back().message, "lazy");
}

TEST_F(MessageTest, SourceDependsOnProfile) {
  agent_.Info("a");
  worker_.Info("w");
  const LogRecord a = agent_out_->records().back();
  const LogRecord w = worker_out_->records().back();
  // The agent's source contains the calling function's name followed by the line; the worker's is
  // the file's base name and the line, without directories.
  EXPECT_THAT(a.source, ::testing::HasSubstr("SourceDependsOnProfile"));
  EXPECT_THAT(a.source, ::testing::MatchesRegex(".*:[0-9]+"));
  EXPECT_THAT(w.source, ::testing::MatchesRegex("format_test\\.cc:[0-9]+"));
}

TEST(ConsoleLogWriterTest, WritesOneStampedLinePerRecord) {
  testing::UseUtc();
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ConsoleLogWriter w(f);
  LogRecord r = RecordAt(At(15, 4, 5), 7);
  r.level = Level::ERROR;
  r.message = "Init(), in logDirCreate(/x)";
  w.LogWrite(r);
  // A stream opened for update must be repositioned or flushed between writing and reading. The
  // rewind does this and also moves back to the start.
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The console layout is fixed and takes no format string: date before time, with seconds, then
  // the level code. The record's source is left out.
  EXPECT_EQ(std::string(buf, n), "[01/02/24 15:04:05] [EROR] Init(), in logDirCreate(/x)\n");
}

TEST(FallbackLoggerTest, PrintsToStandardOutputFromDebugUp) {
  ::testing::internal::CaptureStdout();
  FallbackLogger().Debug("dbg %d", 1);
  FallbackLogger().Trace("trace");
  // FINE lies below DEBUG and is dropped, while TRACE lies above it. The regex has to match the
  // whole output, so a third line would fail the test.
  FallbackLogger().Fine("too low");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "\\[[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] \\[DEBG\\] dbg 1\n"
                       "\\[[0-9/ :]+\\] \\[TRAC\\] trace\n"));
}

}  // namespace
}  // namespace fl::log
