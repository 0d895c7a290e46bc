// The agent generator against a loopback control-plane peer, with real
// slice files in a temporary data directory and a real task manager.
#include "agent/task_generator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control_plane_peer_testutil.h"
#include "agent/slice_line.h"
#include "common/metrics.h"
#include "common/task_manager.h"
#include "mig_worker/process_globals.h"
#include "qmx/core/retry.h"
#include "utils/clock.h"

namespace fl::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- pure parts ----

TEST(SliceLineTest, FieldsNamesAndSizes) {
  struct Case {
    std::string line;
    bool read;
    std::string object, storage_class;
    int64_t size;
  } cases[] = {
      {"a%2Fb+c STANDARD 1024", true, "a%2Fb+c", "STANDARD", 1024},
      {"  x STANDARD 5 extra\r", true, "x", "STANDARD", 5},
      {"x  STANDARD 5", true, "x", "", 0},  // two spaces shift the fields
      {"x STANDARD", false, "", "", 0},
      {"", false, "", "", 0},
      {" \t\r", false, "", "", 0},
      {"x STANDARD abc", true, "x", "STANDARD", 0},
      {"x STANDARD -7", true, "x", "STANDARD", 0},
      {"x STANDARD 99999999999999999999", true, "x", "STANDARD", INT64_MAX},
      {std::string("x\0y STANDARD 3", 14), true, std::string("x\0y", 3), "STANDARD", 3},
  };
  for (const Case& c : cases) {
    std::optional<SliceLine> l = ParseSliceLine(c.line);
    ASSERT_EQ(l.has_value(), c.read) << c.line;
    if (!l) continue;
    EXPECT_EQ(l->object, c.object);
    EXPECT_EQ(l->storage_class, c.storage_class);
    EXPECT_EQ(l->size, c.size) << c.line;
  }

  struct Name {
    std::string field;
    bool url;
    std::string name;
    bool err;
  } names[] = {
      {"a%2Fb+c", false, "a/b c", false},
      {"100%zz", false, "100%zz", false},  // bad escape: kept as it is
      {"%", false, "%", false},
      {"%00x", false, std::string("\0x", 2), false},
      {"http://h:80/dir/a%2520b+c.txt?x=1", true, "a b c.txt", false},
      {"http://h/dir/", true, "", true},
      {"http://h", true, "", true},
      {"http://h/a%zz", true, "", true},
      {"http://h/a%25zz", true, "a%zz", false},  // second unescape fails: kept
      {":nope", true, "", true},
      {std::string("http://h/a\x01", 11), true, "", true},
  };
  for (const Name& n : names) {
    ObjectOfLine o = ObjectNameOfField(n.field, n.url);
    EXPECT_EQ(o.name, n.name) << n.field;
    EXPECT_EQ(o.err_task, n.err) << n.field;
  }
  EXPECT_EQ(QueryEscape("a/b c~"), "a%2Fb+c~");
}

TEST(DailyWindowTest, NegativeStartsCrossMidnight) {
  struct Case {
    int64_t start, end;
    int m;
    bool in;
  } cases[] = {
      {-120, 360, 1410, true},   // 23:30
      {-120, 360, 420, false},   // 07:00
      {-120, 360, 0, true},
      {-120, 360, 360, true},    // end inclusive
      {-120, 360, 1319, false},  // 21:59
      {-120, 360, 1320, true},   // 22:00
      {0, 1439, 1439, true},
      {0, 0, 1, false},
      {600, 300, 500, false},  // empty window
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InDailyWindow(c.start, c.end, c.m), c.in) << c.start << ".." << c.end << " @" << c.m;
  }
}

TEST(FileNameTest, UrlNamesAndPlainNames) {
  EXPECT_EQ(*AgentGenerator::GenFileNameFromUrl("http://h:1/list_0.txt?sig=1"), "list_0.txt");
  for (const char* bad : {"http://h/a/list_0.txt?s", "http://h/list_0.txt", "http://h/l?a?b"}) {
    EXPECT_FALSE(AgentGenerator::GenFileNameFromUrl(bad).ok()) << bad;
  }
  EXPECT_EQ(PlainFileName("a.txt"), "a.txt");
  EXPECT_EQ(PlainFileName("../../etc/passwd"), "passwd");
  EXPECT_EQ(PlainFileName(".."), "");
  EXPECT_EQ(PlainFileName("dir/"), "");
  EXPECT_EQ(PlainFileName(std::string("a\0b", 3)), "");
}

// ---- with a control plane ----

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_gen_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.Account.AccessKeyId = "ak";
    cfg_.Account.SecretAccessKey = "sk";
    cfg_.Server.Host = peer_.Endpoint();
    cfg_.Server.Path = peer_.Path();
    cfg_.Agent.DataPath = dir_;
    cfg_.Agent.LocalBufferTaskSize = 100;
    cfg_.Agent.DispatchConcurrency = 2;
    cfg_.Agent.TaskExpireTime = 600;
    cfg_.Agent.DispatchMaxRetryTimes = 1;
    tm_ = common::NewTaskManager(1000, common::QuotaCfg{1000000, int64_t{1} << 40, 1});
    downloads_ = std::make_unique<qmx::http::Client>(mig_worker::PlainClientOptions(2000));
  }
  void TearDown() override { fs::remove_all(dir_); }

  GeneratorOptions Options() {
    GeneratorOptions o;
    o.refusal_pause = 10ms;
    o.consumer_end_pause = 1ms;
    o.client.retry = qmx::NewBackOffRetryPolicy(0, 0, 0);
    return o;
  }
  std::unique_ptr<AgentGenerator> Make(GeneratorOptions o) {
    return std::make_unique<AgentGenerator>(cfg_, tm_.get(), downloads_.get(), std::move(o));
  }
  std::unique_ptr<AgentGenerator> Make() { return Make(Options()); }

  static json Item(const std::string& id, const std::string& slice_name, int64_t total = 100) {
    return json{{"taskId", id},       {"name", "job-" + id},       {"runningStatus", 2},
                {"srcProvider", "s3"}, {"srcBucket", "sb"},          {"dstBucket", "db"},
                {"totalCount", total}, {"listFileSliceName", slice_name},
                {"listFileSliceUrl", ""}, {"dailyStartTime", 0}, {"dailyEndTime", 1439}};
  }
  static std::string Answer(int status, const json& items, const std::string& token = "tok") {
    return json{{"statusCode", status}, {"message", "msg"}, {"agentToken", token},
                {"totalCount", items.size()}, {"result", items}}
        .dump();
  }
  // Registers a generator with `items`.
  std::unique_ptr<AgentGenerator> Registered(const json& items) {
    peer_.Answer("initialization", 200, Answer(1, items));
    std::unique_ptr<AgentGenerator> g = Make();
    Status st = g->init();
    EXPECT_TRUE(st.ok()) << st.ToString();
    return g;
  }
  std::string PathOf(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }
  static int64_t Offset(MigrationTaskInfo& r) {
    MutexLock l(r.TaskBuffer.Mu);
    return r.DispcheckPoint.Offset;
  }
  static std::vector<std::string> Buffered(MigrationTaskInfo& r) {
    MutexLock l(r.TaskBuffer.Mu);
    std::vector<std::string> names;
    for (const auto& t : r.TaskBuffer.Transfer_task_buffer) names.push_back(t->SrcObjectName);
    return names;
  }
  // Hands every queued transfer out and reports `ok` for those whose
  // object name is in `ok`, failures for those in `fail`.
  void Finish(const std::set<std::string>& ok, const std::set<std::string>& fail) {
    for (auto& t : leased_) {
      if (ok.count(t->SrcObjectName) || fail.count(t->SrcObjectName)) {
        common::CompleteTaskRequest req;
        req.TaskId = t->TaskId;
        req.RetCode = ok.count(t->SrcObjectName) ? 0 : -1;
        req.ErrInfo = "worker says no";
        EXPECT_EQ(tm_->CompleteTask(req).code, common::CODE_OK);
      }
    }
  }
  void Lease() {
    for (auto& t : tm_->GetTask(1000)) leased_.push_back(t);
  }

  testing::ControlPlanePeer peer_;
  std::string dir_;
  Configure cfg_;
  std::unique_ptr<common::TaskManager> tm_;
  std::unique_ptr<qmx::http::Client> downloads_;
  std::vector<std::shared_ptr<common::TransferTask>> leased_;
};

TEST_F(GeneratorTest, RecordNamesStayInsideTheDataDirectoryAndNeverCollide) {
  cfg_.Agent.DstInternalEndpoint = "internal:81";
  std::unique_ptr<AgentGenerator> g = Make();
  auto name_of = [&](const json& j) {
    TaskInfoItem item;
    item.TaskId = j.value("taskId", "");
    item.ListFileSliceName = j.value("listFileSliceName", "");
    item.ListFileSliceUrl = j.value("listFileSliceUrl", "");
    item.SrcProvider = "s3";
    item.SrcBucket = "sb";
    item.SrcPrefix = "a/b c";
    item.DstBucket = "db";
    std::shared_ptr<MigrationTaskInfo> r = g->taskItem2TaskInfo(item);
    EXPECT_EQ(r->DstEndpoint, "internal:81");
    MutexLock l(r->TaskBuffer.Mu);
    return r->LocalTaskFileName;
  };
  EXPECT_EQ(name_of({{"listFileSliceName", "given.txt"}}), "given.txt");
  EXPECT_EQ(name_of({{"listFileSliceName", "../../x.txt"}}), "x.txt");
  std::string from_url = name_of({{"listFileSliceUrl", "http://h/list_0.txt?s=1"}});
  EXPECT_EQ(from_url.substr(0, 11), "list_0.txt_");
  EXPECT_EQ(from_url.size(), 21u);
  std::string fallback = name_of({{"taskId", "t/1"}, {"listFileSliceName", ".."},
                                  {"listFileSliceUrl", "http://h/a/list_0.txt?s=1"}});
  EXPECT_EQ(fallback.substr(0, 21), "S3_t_1_sb_a%2Fb+c_db_");
  EXPECT_EQ(fallback.size(), 31u);
  EXPECT_EQ(fallback.find('/'), std::string::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(name_of({{"listFileSliceUrl", "http://h/l?s"}}));
  EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(GeneratorTest, BufferFillStopsWhenFullAndResumesBehindTheLastTransfer) {
  cfg_.Agent.LocalBufferTaskSize = 2;
  std::unique_ptr<AgentGenerator> g = Registered(json::array({Item("t1", "s.txt")}));
  std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
  ASSERT_NE(r, nullptr);
  const std::string l1 = "a STANDARD 1\n", skip = "short line\n", l2 = "b%2F1 STANDARD 2\r\n",
                    l3 = "c STANDARD 3\n", l4 = "d STANDARD 4\n", l5 = "e STANDARD 5";
  const std::string longline = std::string(kMaxSliceLineBytes + 10, 'z') + " STANDARD 1\n";
  const std::string all = l1 + skip + l2 + "\n" + l3 + l4 + longline + l5;
  Write("s.txt", all);

  g->generateTaskTolocalBuffer(*r);
  EXPECT_EQ(Buffered(*r), (std::vector<std::string>{"a", "b/1", "c"}));
  EXPECT_EQ(Offset(*r), static_cast<int64_t>((l1 + skip + l2 + "\n" + l3).size()));

  // Nothing moves while the buffer is full; the checkpoint stays.
  g->generateTaskTolocalBuffer(*r);
  EXPECT_EQ(Buffered(*r).size(), 3u);

  // Empty it into the task manager; the next refill reopens at the offset.
  EXPECT_EQ(g->sendTaskTotaskManager(*r), common::CODE_OK);
  EXPECT_TRUE(Buffered(*r).empty());
  g->generateTaskTolocalBuffer(*r);
  std::vector<std::string> next = Buffered(*r);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0], "d");
  EXPECT_EQ(next[1].size(), 1024u);  // the over-long line, cut, as an error transfer
  EXPECT_EQ(next[2], "e");           // the final line without a line feed
  // The end of the file came before a fourth line: read done, file gone.
  MutexLock l(r->TaskBuffer.Mu);
  EXPECT_TRUE(r->TaskBuffer.Transfer_task_buffer[1]->ErrTask);
  EXPECT_FALSE(r->TaskBuffer.Transfer_task_buffer[2]->ErrTask);
  EXPECT_EQ(r->TaskBuffer.Transfer_task_buffer[2]->Offset, static_cast<int64_t>(all.size()));
  EXPECT_EQ(r->DispcheckPoint.Offset, static_cast<int64_t>(all.size()));
  EXPECT_TRUE(r->DispcheckPoint.CurrentSliceReadDone);
  EXPECT_FALSE(fs::exists(PathOf("s.txt")));
  EXPECT_EQ(r->TaskBuffer.HasDoneTask.size(), 6u);
}

TEST_F(GeneratorTest, RefusalKeepsTheTransferFirstInTheBuffer) {
  tm_ = common::NewTaskManager(1000, common::QuotaCfg{0, 0, 1});  // every offer: 455
  std::unique_ptr<AgentGenerator> g = Registered(json::array({Item("t1", "s.txt")}));
  std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
  Write("s.txt", "a STANDARD 1\nb STANDARD 2\n");
  g->generateTaskTolocalBuffer(*r);
  EXPECT_EQ(g->sendTaskTotaskManager(*r), common::CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(Buffered(*r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g->sendTaskTotaskManager(*r), common::CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(Buffered(*r), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GeneratorTest, CountAdvancesOverTheGapFreePrefixOnly) {
  cfg_.Agent.DispatchMaxRetryTimes = 1;
  std::unique_ptr<AgentGenerator> g = Registered(json::array({Item("t1", "s.txt", 5)}));
  std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
  const std::string l1 = "a STANDARD 10\n", l2 = "b STANDARD 20\n", l3 = "c STANDARD 30\n",
                    l4 = "d STANDARD 40\n", l5 = "e STANDARD 50\n";
  Write("s.txt", l1 + l2 + l3 + l4 + l5);
  g->generateTaskTolocalBuffer(*r);
  ASSERT_EQ(g->sendTaskTotaskManager(*r), common::CODE_OK);
  Lease();
  ASSERT_EQ(leased_.size(), 5u);

  // Taken up: offset 0 until the first transfer is counted.
  std::vector<UpdateTaskReqItem> items = g->updateDispatchCheckPoint();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].offset, 0);
  EXPECT_EQ(items[0].finishedCount, 0);

  Finish({"a", "c"}, {});  // b still leased
  items = g->updateDispatchCheckPoint();
  EXPECT_EQ(items[0].finishedCount, 1);
  EXPECT_EQ(items[0].offset, static_cast<int64_t>(l1.size()));
  EXPECT_EQ(items[0].totalBytes, 10);

  Finish({"b"}, {});
  items = g->updateDispatchCheckPoint();
  EXPECT_EQ(items[0].finishedCount, 3);
  EXPECT_EQ(items[0].offset, static_cast<int64_t>((l1 + l2 + l3).size()));
  EXPECT_TRUE(items[0].failedTasks.empty());
  EXPECT_FALSE(items[0].dispatchDone);

  // d fails once (re-queued, its one retry used), then succeeds on that last
  // allowed attempt: a success. e fails for good: a failure with its text.
  Finish({}, {"d", "e"});
  tm_->DoCheck();
  leased_.clear();
  Lease();
  Finish({"d"}, {"e"});
  items = g->updateDispatchCheckPoint();
  EXPECT_EQ(items[0].finishedCount, 4);
  EXPECT_EQ(items[0].failedCount, 1);
  ASSERT_EQ(items[0].failedTasks.size(), 1u);
  EXPECT_EQ(items[0].failedTasks[0].objectName, "e");
  EXPECT_EQ(items[0].failedTasks[0].size, 50);
  EXPECT_EQ(items[0].failedTasks[0].errInfo, "worker says no");
  EXPECT_TRUE(items[0].dispatchDone);  // 4 + 1 == totalCount 5
  EXPECT_EQ(items[0].offset, static_cast<int64_t>((l1 + l2 + l3 + l4 + l5).size()));
  // Counted once, but its name is sent again until an update carrying it
  // is accepted.
  std::vector<UpdateTaskReqItem> again = g->updateDispatchCheckPoint();
  EXPECT_EQ(again[0].failedCount, 1);
  ASSERT_EQ(again[0].failedTasks.size(), 1u);
  EXPECT_EQ(again[0].failedTasks[0].objectName, "e");
  peer_.SetAnswer("update", 200, R"({"statusCode":1,"result":[]})");
  ASSERT_TRUE(g->taskUpdate(g->updateDispatchCheckPoint()).ok());
  EXPECT_TRUE(g->updateDispatchCheckPoint()[0].failedTasks.empty());  // sent until accepted
}

TEST_F(GeneratorTest, UrlListLinesGivingATakenNameToAnotherUrlAreRefused) {
  cfg_.Agent.DispatchMaxRetryTimes = 0;  // a worker's failure is final
  std::vector<common::FailedTransfer> ledger;
  tm_->SetFailureObserver([&](const common::FailedTransfer& f) { ledger.push_back(f); });
  json item = Item("t1", "s.txt", 7);
  item["srcProvider"] = "HTTP";
  std::unique_ptr<AgentGenerator> g = Registered(json::array({item}));
  std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
  const std::string first = "http://h/obj/500/a/same?sig=ONE";
  const std::vector<std::string> lines = {
      first + " STANDARD 500",
      "http://h/obj/600/b/same?sig=TWO STANDARD 600",  // refused: "same" is taken
      first + " STANDARD 500",                         // the same URL again: copied
      "http://h/x/other STANDARD 1",
      "http://h/y/a%2520b STANDARD 2",  // "a b" once unescaped twice
      "http://h/z/a+b STANDARD 3",      // "a b" too (the second unescape): refused
      "http://h/obj/10/ STANDARD 10",   // no name: an error transfer, not a name
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  Write("s.txt", text);

  g->generateTaskTolocalBuffer(*r);
  std::vector<std::string> names = Buffered(*r);
  ASSERT_EQ(names, (std::vector<std::string>{"same", "same", "same", "other", "a b", "a b", ""}));
  {
    MutexLock l(r->TaskBuffer.Mu);
    std::vector<bool> err;
    for (const auto& t : r->TaskBuffer.Transfer_task_buffer) err.push_back(t->ErrTask);
    EXPECT_EQ(err, (std::vector<bool>{false, true, false, false, false, true, true}));
    EXPECT_EQ(r->SliceNames.size(), 0u);  // read to its end: forgotten
    EXPECT_TRUE(r->DispcheckPoint.CurrentSliceReadDone);
  }
  const std::string taken_same =
      "destination name \"same\" is already taken by http://h/obj/500/a/same?... in this slice";
  const std::string taken_ab =
      "destination name \"a b\" is already taken by http://h/y/a%2520b in this slice";
  // Refused lines are failed at once, on the ledger, and never offered.
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].reason, common::FailedTransfer::Reason::kRefused);
  EXPECT_EQ(ledger[0].ErrorInfo, taken_same);
  EXPECT_EQ(ledger[0].SrcObjectUrl, "http://h/obj/600/b/same?sig=TWO");
  EXPECT_TRUE(ledger[0].ErrTask);
  EXPECT_EQ(ledger[0].Attempts, 0);
  EXPECT_EQ(ledger[1].ErrorInfo, taken_ab);

  ASSERT_EQ(g->sendTaskTotaskManager(*r), common::CODE_OK);
  EXPECT_TRUE(Buffered(*r).empty());
  Lease();
  ASSERT_EQ(leased_.size(), 5u);  // all but the two refused
  for (auto& t : leased_) {
    common::CompleteTaskRequest req;
    req.TaskId = t->TaskId;
    req.RetCode = t->ErrTask ? -1 : 0;
    req.ErrInfo = "wrong url to migrate, please check again";
    EXPECT_EQ(tm_->CompleteTask(req).code, common::CODE_OK);
  }
  std::vector<UpdateTaskReqItem> items = g->updateDispatchCheckPoint();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].finishedCount, 4);
  EXPECT_EQ(items[0].failedCount, 3);
  EXPECT_EQ(items[0].offset, static_cast<int64_t>(text.size()));
  ASSERT_EQ(items[0].failedTasks.size(), 3u);
  EXPECT_EQ(items[0].failedTasks[0].objectName, "same");
  EXPECT_EQ(items[0].failedTasks[0].size, 600);
  EXPECT_EQ(items[0].failedTasks[0].errInfo, taken_same);
  EXPECT_EQ(items[0].failedTasks[1].errInfo, taken_ab);
  EXPECT_EQ(items[0].failedTasks[2].objectName, "");
}

TEST_F(GeneratorTest, TheNameCheckSpansRefillsAndRestartsMidSlice) {
  // One transfer ahead of the bound: refills stop after two lines, and a
  // generator that takes the slice up at a checkpoint inside it still knows
  // the names of the lines before the checkpoint.
  cfg_.Agent.LocalBufferTaskSize = 1;
  const std::string l1 = "http://h/a/n1 STANDARD 1\n", l2 = "http://h/a/n2 STANDARD 2\n",
                    l3 = "http://h/b/n1 STANDARD 3\n", l4 = "http://h/a/n2 STANDARD 2\n",
                    l5 = "http://h/c/n2 STANDARD 5\n";
  auto refused_names = [&](MigrationTaskInfo& r) {
    std::vector<std::string> out;
    MutexLock l(r.TaskBuffer.Mu);
    for (const auto& t : r.TaskBuffer.Transfer_task_buffer) {
      out.push_back(t->SrcObjectName + (t->ErrTask ? " refused" : ""));
    }
    return out;
  };
  json item = Item("t1", "s.txt");
  item["srcProvider"] = "HTTP";
  {
    std::unique_ptr<AgentGenerator> g = Registered(json::array({item}));
    std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
    Write("s.txt", l1 + l2 + l3 + l4 + l5);
    g->generateTaskTolocalBuffer(*r);
    EXPECT_EQ(refused_names(*r), (std::vector<std::string>{"n1", "n2"}));
    ASSERT_EQ(g->sendTaskTotaskManager(*r), common::CODE_OK);
    g->generateTaskTolocalBuffer(*r);  // l3 is checked against l1 of the last refill
    EXPECT_EQ(refused_names(*r), (std::vector<std::string>{"n1 refused", "n2"}));
  }
  // A restart with the checkpoint behind l2.
  item["offset"] = static_cast<int64_t>((l1 + l2).size());
  Write("s.txt", l1 + l2 + l3 + l4 + l5);
  peer_.SetAnswer("initialization", 200, Answer(1, json::array({item})));
  std::unique_ptr<AgentGenerator> g = Make();
  ASSERT_TRUE(g->init().ok());
  std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
  g->generateTaskTolocalBuffer(*r);
  EXPECT_EQ(refused_names(*r), (std::vector<std::string>{"n1 refused", "n2"}));
  ASSERT_EQ(g->sendTaskTotaskManager(*r), common::CODE_OK);
  g->generateTaskTolocalBuffer(*r);
  EXPECT_EQ(refused_names(*r), (std::vector<std::string>{"n2 refused"}));
  MutexLock l(r->TaskBuffer.Mu);
  EXPECT_EQ(r->TaskBuffer.Transfer_task_buffer[0]->Offset,
            static_cast<int64_t>((l1 + l2 + l3 + l4 + l5).size()));
}

TEST_F(GeneratorTest, UpdateAnswersInstallSlicesByTheRules) {
  std::unique_ptr<AgentGenerator> g = Registered(json::array({Item("t1", "s0.txt")}));
  std::shared_ptr<MigrationTaskInfo> r = g->Find("t1");
  {
    MutexLock l(r->TaskBuffer.Mu);
    r->DispcheckPoint.Offset = 42;
    r->SnapShotCheckPoint.DispatchOffset = 40;
  }
  Write("s0.txt", "x");
  auto answer = [&](int status, const json& items) {
    peer_.SetAnswer("update", 200,
                    json{{"statusCode", status}, {"message", "expired"}, {"result", items}}.dump());
    return g->taskUpdate(g->updateDispatchCheckPoint());
  };
  // Same slice, new address: name and URL only.
  json refresh = {{"taskId", "t1"}, {"nextUrlValid", true}, {"nextSliceFileName", "../s1.txt"},
                  {"nextSliceFileUrl", "http://h/s1?x"}, {"dispatchDone", false}};
  ASSERT_TRUE(answer(1, json::array({refresh, {{"taskId", "gone"}, {"nextUrlValid", true}}})).ok());
  {
    MutexLock l(r->TaskBuffer.Mu);
    EXPECT_EQ(r->LocalTaskFileName, "s1.txt");
    EXPECT_EQ(r->ListFileSliceURL, "http://h/s1?x");
    EXPECT_EQ(r->DispcheckPoint.Offset, 42);
    EXPECT_FALSE(fs::exists(PathOf("s0.txt")));  // the stale copy went
    r->DispcheckPoint.CurrentSliceReadDone = true;
    r->DispcheckPoint.CurrentSliceDispatchDone = true;
  }
  // Token expired: an error, nothing applied.
  json next = {{"taskId", "t1"}, {"nextUrlValid", true}, {"nextSliceFileName", "s2.txt"},
               {"nextSliceFileUrl", "http://h/s2?x"}, {"dispatchDone", true}};
  Status st = answer(4, json::array({next}));
  EXPECT_EQ(st.message(), "query server update ret status code is: AGENT_TOKEN_EXPIRE, message: expired");
  {
    MutexLock l(r->TaskBuffer.Mu);
    EXPECT_EQ(r->LocalTaskFileName, "s1.txt");
    EXPECT_FALSE(r->DispcheckPoint.DispatchDone);
  }
  // The asked-for slice was sent: the next slice is installed.
  ASSERT_TRUE(answer(1, json::array({next})).ok());
  std::vector<testing::ControlPlanePeer::Call> calls = peer_.Calls("update");
  json last = json::parse(calls.back().body)["taskUpdateInfo"][0];
  EXPECT_TRUE(last["sliceDispatchDone"].get<bool>());
  EXPECT_TRUE(last["needUpdateListUrl"].get<bool>());
  MutexLock l(r->TaskBuffer.Mu);
  EXPECT_EQ(r->LocalTaskFileName, "s2.txt");
  EXPECT_EQ(r->DispcheckPoint.Offset, 0);
  EXPECT_EQ(r->SnapShotCheckPoint.DispatchOffset, 0);
  EXPECT_FALSE(r->DispcheckPoint.CurrentSliceReadDone);
  EXPECT_FALSE(r->DispcheckPoint.CurrentSliceDispatchDone);
  EXPECT_TRUE(r->DispcheckPoint.DispatchDone);
}

TEST_F(GeneratorTest, EmptyMapMakesNoUpdateCall) {
  peer_.Answer("initialization", 200, Answer(3, json::array()));
  std::unique_ptr<AgentGenerator> g = Make();
  ASSERT_TRUE(g->init().ok());
  EXPECT_EQ(g->agentToken(), "");
  g->UpdateOnce();
  EXPECT_TRUE(peer_.Calls("update").empty());

  peer_.SetAnswer("initialization", 200, Answer(2, json::array()));
  EXPECT_EQ(Make()->init().message(), "msg");  // any other status: its message
}

TEST_F(GeneratorTest, ListRefreshFollowsTheControlPlane) {
  std::unique_ptr<AgentGenerator> g =
      Registered(json::array({Item("t1", "s1.txt"), Item("t2", "s2.txt")}));
  Write("s1.txt", "a STANDARD 1\n");
  Write("s2.txt", "b STANDARD 1\n");
  std::shared_ptr<MigrationTaskInfo> r2 = g->Find("t2");
  g->generateTaskTolocalBuffer(*r2);  // reads to the end and removes s2.txt
  Write("s2.txt", "b STANDARD 1\n");
  ASSERT_EQ(g->sendTaskTotaskManager(*r2), common::CODE_OK);

  // Bad answers leave the map as it is.
  for (const char* bad : {"<html>502</html>", R"({"statusCode":1,"result":"x"})"}) {
    peer_.SetAnswer("listTask", 200, bad);
    EXPECT_FALSE(g->updateDispatchTasks().ok());
    EXPECT_EQ(g->TaskIds().size(), 2u);
  }
  peer_.SetAnswer("listTask", 200, R"({"statusCode":7,"message":"odd"})");
  EXPECT_EQ(g->updateDispatchTasks().message(), "query server list ret status code is 7, message: odd");

  // t2 no longer listed: its file, record and metric series go, its queued
  // transfer is retired by the task manager.
  ASSERT_NE(metrics::Exposition().find("task=\"t2\""), std::string::npos);
  json t1 = Item("t1", "ignored.txt");
  t1["runningStatus"] = 3;
  t1["dailyStartTime"] = -120;
  peer_.SetAnswer("listTask", 200, Answer(1, json::array({t1})));
  ASSERT_TRUE(g->updateDispatchTasks().ok());
  EXPECT_EQ(g->TaskIds(), std::vector<std::string>{"t1"});
  EXPECT_EQ(metrics::Exposition().find("task=\"t2\""), std::string::npos);
  EXPECT_FALSE(fs::exists(PathOf("s2.txt")));
  EXPECT_TRUE(fs::exists(PathOf("s1.txt")));
  EXPECT_TRUE(tm_->GetTask(10).empty());
  {
    MutexLock l(r2->TaskBuffer.Mu);
    ASSERT_EQ(r2->TaskBuffer.HasDoneTask.size(), 1u);
    EXPECT_EQ(tm_->ReadTransferState(*r2->TaskBuffer.HasDoneTask[0]).ErrorInfo,
              "the migrate task has been deleted");
  }
  std::shared_ptr<MigrationTaskInfo> r1 = g->Find("t1");
  {
    MutexLock l(r1->TaskBuffer.Mu);
    EXPECT_EQ(r1->RunningStatus, 3);
    EXPECT_EQ(r1->DailyStartTime, -120);
    EXPECT_EQ(r1->LocalTaskFileName, "s1.txt");  // known record: name kept
  }

  // Status 3: the map empties with the jobs' series, files stay.
  metrics::TransferQueued("t1");
  peer_.SetAnswer("listTask", 200, Answer(3, json::array()));
  ASSERT_TRUE(g->updateDispatchTasks().ok());
  EXPECT_TRUE(g->TaskIds().empty());
  EXPECT_TRUE(fs::exists(PathOf("s1.txt")));
  EXPECT_EQ(metrics::Exposition().find("task=\"t1\""), std::string::npos);

  // Status 4: every file goes and the agent registers again.
  ASSERT_TRUE(g->updateDispatchTasks().ok());
  peer_.SetAnswer("listTask", 200, Answer(1, json::array({Item("t1", "s1.txt")})));
  ASSERT_TRUE(g->updateDispatchTasks().ok());
  ASSERT_EQ(g->TaskIds().size(), 1u);
  metrics::TransferQueued("t1");
  metrics::TransferQueued("t9");
  peer_.SetAnswer("listTask", 200, Answer(4, json::array()));
  peer_.SetAnswer("initialization", 200, Answer(1, json::array({Item("t9", "s9.txt")}), "tok2"));
  size_t inits = peer_.Calls("initialization").size();
  ASSERT_TRUE(g->updateDispatchTasks().ok());
  EXPECT_EQ(peer_.Calls("initialization").size(), inits + 1);
  EXPECT_FALSE(fs::exists(PathOf("s1.txt")));
  EXPECT_EQ(g->TaskIds(), std::vector<std::string>{"t9"});
  EXPECT_EQ(metrics::Exposition().find("task=\"t1\""), std::string::npos);  // not listed again
  EXPECT_NE(metrics::Exposition().find("task=\"t9\""), std::string::npos);  // not known before
  EXPECT_EQ(g->agentToken(), "tok2");
  EXPECT_EQ(peer_.Calls("listTask").back().params["agentToken"], "tok");
}

TEST_F(GeneratorTest, DownloadsLandWholeOrNotAtAll) {
  std::unique_ptr<AgentGenerator> g = Make();
  const std::string content(100000, 'x');
  peer_.Slice("whole", content);
  peer_.Slice("chunked", content, testing::ControlPlanePeer::SliceMode::kChunked);
  peer_.Slice("short", content, testing::ControlPlanePeer::SliceMode::kShort);
  peer_.Slice("empty", "");

  ASSERT_TRUE(g->downloadFile2Local(peer_.SliceUrl("whole"), PathOf("w")).ok());
  EXPECT_EQ(fs::file_size(PathOf("w")), content.size());
  ASSERT_TRUE(g->downloadFile2Local(peer_.SliceUrl("empty"), PathOf("e")).ok());
  EXPECT_EQ(fs::file_size(PathOf("e")), 0u);

  Status st = g->downloadFile2Local(peer_.SliceUrl("chunked"), PathOf("c"));
  EXPECT_EQ(st.message(), "written content size does not match the response content");
  EXPECT_FALSE(g->downloadFile2Local(peer_.SliceUrl("short"), PathOf("s")).ok());
  st = g->downloadFile2Local(peer_.SliceUrl("missing"), PathOf("m"));
  EXPECT_EQ(st.message(), "download task list file failed, status: 404 Not Found, statusCode: 404");
  // Nothing but the two complete files, no leftovers.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"w", "e"}));
}

TEST_F(GeneratorTest, RoundsDownloadDispatchAndStopSignsOff) {
  peer_.Slice("list_0.txt", "a STANDARD 1\nb STANDARD 2\n");
  json item = Item("t1", "");
  item["listFileSliceUrl"] = peer_.SliceUrl("list_0.txt");
  json broken = Item("t2", "b.txt");
  broken["listFileSliceUrl"] = peer_.SliceUrl("nope.txt");
  json items = json::array({item, broken});
  peer_.Answer("listTask", 200, Answer(1, items));
  peer_.Answer("update", 200, R"({"statusCode":1,"result":[]})");
  peer_.Answer("quit", 200, "{}");

  // No consumer: the round ends at once and nothing is read.
  cfg_.Agent.DispatchConcurrency = 0;
  std::unique_ptr<AgentGenerator> idle = Registered(items);
  EXPECT_EQ(idle->DispatchOnce(), 2);
  EXPECT_EQ(peer_.SliceGets("list_0.txt"), 0);

  cfg_.Agent.DispatchConcurrency = 2;
  std::unique_ptr<AgentGenerator> g = Registered(items);
  EXPECT_EQ(g->DispatchOnce(), 2);  // downloads and fills the buffer
  EXPECT_EQ(peer_.SliceGets("list_0.txt"), 1);
  Lease();
  EXPECT_TRUE(leased_.empty());
  EXPECT_EQ(g->DispatchOnce(), 2);  // empties it into the task manager
  Lease();
  ASSERT_EQ(leased_.size(), 2u);
  EXPECT_EQ(leased_[0]->SrcObjectName, "a");
  EXPECT_EQ(leased_[0]->MigTaskInfoId, "t1");
  EXPECT_EQ(leased_[0]->SrcType, common::MIGRATE_FROM_S3_TO_TAV);
  // The failed download asks for a new URL in the next update.
  g->UpdateOnce();
  json sent = json::parse(peer_.Calls("update").back().body);
  for (const json& it : sent["taskUpdateInfo"]) {
    EXPECT_EQ(it["needUpdateListUrl"].get<bool>(), it["taskId"] == "t2") << it.dump();
  }

  Finish({"a", "b"}, {});
  g->updateDispatchCheckPoint();
  g->DispatchOnce();  // slice read done and counted: dispatched done
  std::vector<UpdateTaskReqItem> done = g->updateDispatchCheckPoint();
  ASSERT_EQ(done[0].taskId, "t1");
  EXPECT_TRUE(done[0].sliceDispatchDone);
  EXPECT_TRUE(done[0].needUpdateListUrl);
  EXPECT_EQ(done[0].finishedCount, 2);

  // A file left for t2 goes at sign-off.
  std::shared_ptr<MigrationTaskInfo> r2 = g->Find("t2");
  Write("b.txt", "left over\n");
  ASSERT_TRUE(g->Stop().ok());
  EXPECT_EQ(peer_.Calls("quit").back().body, R"({"agentToken":"tok"})");
  EXPECT_FALSE(fs::exists(PathOf("b.txt")));
}

TEST_F(GeneratorTest, ConsumersAreMadeOnceAndRoundsRunWithoutThem) {
  // Consumer threads come from a pool made with the first round; when the
  // system refuses threads the round's own thread dispatches every record.
  for (int allowed : {0, 100}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tm_ = common::NewTaskManager(1000, common::QuotaCfg{1000000, int64_t{1} << 40, 1});
    leased_.clear();
    cfg_.Agent.DispatchConcurrency = 3;
    json items = json::array({Item("t1", "s1.txt"), Item("t2", "s2.txt"), Item("t3", "s3.txt")});
    peer_.Answer("initialization", 200, Answer(1, items));
    peer_.Answer("listTask", 200, Answer(1, items));
    auto started = std::make_shared<std::atomic<int>>(0);
    GeneratorOptions o = Options();
    o.start_thread = [started, allowed](std::function<void()> fn) -> Result<std::thread> {
      if (started->load() >= allowed) {
        return Status::Error(ErrorCode::kResourceExhausted, "cannot start a thread: refused");
      }
      ++*started;
      return StartThread(std::move(fn));
    };
    std::unique_ptr<AgentGenerator> g = Make(o);
    ASSERT_TRUE(g->init().ok());
    Write("s1.txt", "a STANDARD 1\nb STANDARD 2\n");
    Write("s2.txt", "c STANDARD 3\n");
    Write("s3.txt", "d STANDARD 4\n");
    EXPECT_EQ(g->DispatchOnce(), 3);  // fills the buffers
    g->DispatchOnce();                // empties them into the task manager
    g->DispatchOnce();
    Lease();
    std::set<std::string> names;
    for (const auto& t : leased_) names.insert(t->SrcObjectName);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "d"})) << "allowed " << allowed;
    // Two consumers besides the round's thread, started once for all rounds.
    EXPECT_EQ(started->load(), std::min(allowed, 2)) << "allowed " << allowed;
  }
}

TEST_F(GeneratorTest, ProducerSkipsTasksOutsideTheirWindow) {
  setenv("TZ", "UTC", 1);
  tzset();
  peer_.Slice("w.txt", "a STANDARD 1\n");
  json item = Item("t1", "w.txt");
  item["listFileSliceUrl"] = peer_.SliceUrl("w.txt");
  item["dailyStartTime"] = -120;
  item["dailyEndTime"] = 360;
  peer_.Answer("initialization", 200, Answer(1, json::array({item})));
  peer_.Answer("listTask", 200, Answer(1, json::array({item})));
  FakeClock clock(1700000000 - 1700000000 % 86400 + 7 * 3600);  // 07:00 UTC
  GeneratorOptions o = Options();
  o.clock = &clock;
  std::unique_ptr<AgentGenerator> g = Make(o);
  ASSERT_TRUE(g->init().ok());
  g->DispatchOnce();
  EXPECT_EQ(peer_.SliceGets("w.txt"), 0);
  clock.SetUnix(1700000000 - 1700000000 % 86400 + 23 * 3600 + 30 * 60);  // 23:30
  g->DispatchOnce();
  EXPECT_EQ(peer_.SliceGets("w.txt"), 1);
}

TEST_F(GeneratorTest, LoopsEndPromptlyOnStopWithProductionPauses) {
  peer_.Answer("listTask", 200, Answer(1, json::array({Item("t1", "s.txt")})));
  peer_.Answer("update", 200, R"({"statusCode":1,"result":[]})");
  peer_.Answer("quit", 500, R"({"code":"Oops","message":"down"})");
  peer_.Answer("initialization", 200, Answer(1, json::array({Item("t1", "s.txt")})));
  GeneratorOptions o;
  o.client.retry = qmx::NewBackOffRetryPolicy(0, 0, 0);
  std::unique_ptr<AgentGenerator> g = Make(o);
  ASSERT_TRUE(g->init().ok());
  Write("s.txt", "a STANDARD 1\n");
  std::thread dispatch([&] { g->TaskGeneratorLoop(); });
  std::thread update([&] { g->TaskUpdateLoop(); });
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(g->Stop().ok());  // the quit call failed: files are kept
  dispatch.join();
  update.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(peer_.Calls("update").size(), 1u);  // one pass, then the 10 s pause
}

// ---- dispatch pacing, on a fake clock shared with the task manager ----

class PacingTest : public GeneratorTest {
 protected:
  // The production pauses, taken on the fake clock.
  std::unique_ptr<AgentGenerator> Start(const json& items, common::QuotaCfg quota,
                                        int online_max = 1000) {
    tm_ = common::NewTaskManager(online_max, quota, &clock_);
    peer_.SetAnswer("initialization", 200, Answer(1, items));
    peer_.SetAnswer("listTask", 200, Answer(1, items));
    GeneratorOptions o;
    o.clock = &clock_;
    o.pause_on_clock = true;
    o.client.retry = qmx::NewBackOffRetryPolicy(0, 0, 0);
    std::unique_ptr<AgentGenerator> g = Make(o);
    EXPECT_TRUE(g->init().ok());
    return g;
  }
  static std::string Lines(int n, int64_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "o" + std::to_string(i) + " STANDARD " + std::to_string(size) + "\n";
    return out;
  }
  size_t ListCalls() const { return peer_.Calls("listTask").size(); }

  static constexpr common::QuotaCfg kWide{1000000, int64_t{1} << 40, 10};
  FakeClock clock_{1700000000};
};

TEST_F(PacingTest, RoundsThatMovedTheirBufferFollowAtOnceTheOthersPause) {
  cfg_.Agent.LocalBufferTaskSize = 2;  // three transfers a round
  std::unique_ptr<AgentGenerator> g = Start(json::array({Item("t1", "s.txt", 7)}), kWide);
  Write("s.txt", Lines(7, 1));
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 4; ++i) pauses.push_back(g->DispatchStep());
  // Fill; move 3 and refill; move 3 and read the last line; move it (the
  // slice is read, nothing waits): only then the round pause.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 0ms, 10s}));
  Lease();
  EXPECT_EQ(leased_.size(), 7u);
  // The rounds that followed at once shared the first list refresh.
  EXPECT_EQ(ListCalls(), 1u);

  Finish({"o0", "o1", "o2", "o3", "o4", "o5", "o6"}, {});
  g->updateDispatchCheckPoint();
  EXPECT_EQ(g->DispatchStep(), 10s);  // marks the slice dispatched done, moves nothing
  EXPECT_EQ(g->DispatchStep(), 5s);   // nothing ready
  EXPECT_EQ(ListCalls(), 3u);         // each after a full pause refreshed
}

TEST_F(PacingTest, RefusedRoundsWaitForTheLimitThatRefused) {
  struct Case {
    const char* name;
    common::QuotaCfg quota;
    int online_max;
    std::string slice;
    std::vector<std::chrono::milliseconds> pauses;
    int64_t leased;
  };
  const Case cases[] = {
      // The queue (bound 2) takes three; nobody drains it during the 2 s
      // refusal pause: the round pause follows.
      {"pool full", kWide, 1, Lines(5, 1), {0ms, 10s}, 3},
      // A zero quota never opens: the round pause.
      {"zero quota", {0, 0, 10}, 1000, Lines(2, 1), {0ms, 10s}, 0},
      // Two a second: each refusal waits inside the round for the next
      // second, so the rounds follow at once until the slice is moved.
      {"count quota", {2, int64_t{1} << 40, 10}, 1000, Lines(5, 1), {0ms, 0ms, 0ms, 10s}, 5},
      // 5000 bytes passed as an oversized object; 100 more fit at the 6th
      // second of the window (5 s on): 2 s of refusal pause inside the
      // round, then the rest of the wait as the round's pause.
      {"bytes quota", {1000, 1000, 10}, 1000, "big STANDARD 5000\nsmall STANDARD 100\n",
       {0ms, 2900ms, 10s}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetUnix(1700000000);
    leased_.clear();
    std::unique_ptr<AgentGenerator> g = Start(json::array({Item("t1", "s.txt")}), c.quota,
                                              c.online_max);
    Write("s.txt", c.slice);
    std::vector<std::chrono::milliseconds> pauses;
    for (size_t i = 0; i < c.pauses.size(); ++i) pauses.push_back(g->DispatchStep());
    EXPECT_EQ(pauses, c.pauses);
    Lease();
    EXPECT_EQ(static_cast<int64_t>(leased_.size()), c.leased);
  }
}

// Over a minute of a quota-bound job, the quota admits its setting, and the
// control plane is listed once per round pause, as when every round paused.
TEST_F(PacingTest, QuotasAdmitTheirSettingOverAMinute) {
  struct Case {
    common::QuotaCfg quota;
    int64_t size;
    double per_second;
  };
  const Case cases[] = {
      {{5, int64_t{1} << 40, 10}, 1, 5},
      {{5, int64_t{1} << 40, 1}, 1, 5},
      {{1000000, 2500, 10}, 1000, 2.5},  // bytes bind: 2.5 transfers a second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota.GoString());
    clock_.SetUnix(1700000000);
    leased_.clear();
    const size_t lists_before = ListCalls();
    std::unique_ptr<AgentGenerator> g = Start(json::array({Item("t1", "s.txt", 1000)}), c.quota);
    Write("s.txt", Lines(1000, c.size));
    while (clock_.NowUnix() < 1700000000 + 60) g->DispatchStep();
    Lease();
    const double ratio = static_cast<double>(leased_.size()) / (60 * c.per_second);
    EXPECT_GE(ratio, 0.9) << leased_.size();
    EXPECT_LE(ratio, 1.1) << leased_.size();
    EXPECT_GE(ListCalls() - lists_before, 6u);
    EXPECT_LE(ListCalls() - lists_before, 7u);
  }
}

}  // namespace
}  // namespace fl::agent
