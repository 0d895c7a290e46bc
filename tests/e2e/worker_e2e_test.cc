// The worker role end to end: worker processes fetch real transfers from a
// task server over RPC and copy objects from the HTTP source simulator and
// from the same store into the store simulator, with encrypted keys.
// Covered: both source kinds, single and multipart, the folder object, the
// kept destination, an HTTP source that ignores Range or refuses, the size
// mismatch, the key-decryption failure with its access record, store faults
// across a few hundred objects, lease renewal during a long transfer, the
// drain at shutdown, and a worker killed mid-transfer whose transfer
// another worker finishes after the lease expires.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/failed_object_ledger.h"
#include "e2e/e2e_testutil.h"

namespace fl::testing {
namespace {

using namespace std::chrono_literals;
using common::TransferTask;
using TaskPtr = std::shared_ptr<TransferTask>;

#define E2E_OR_SKIP(e)                          \
  do {                                          \
    if (!(e).error().empty()) {                 \
      GTEST_SKIP() << (e).error();              \
    }                                           \
  } while (0)

// Access-log records naming destination object `key`.
std::vector<std::string> AccessRecords(const std::string& log, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" dst_object=" + key + " ") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(WorkerE2ETest, BothSourcesStrategiesFolderAndFailures) {
  E2E e;
  E2E_OR_SKIP(e);
  const std::string small_src = HttpSourceSim::Content(300 << 10, "s-small");
  const std::string multi_src = HttpSourceSim::Content((3 << 20) + 12345, "s-multi");
  e.Seed(E2E::kSrcBucket, "s-small", small_src);
  e.Seed(E2E::kSrcBucket, "s-multi", multi_src);
  e.Seed(E2E::kSrcBucket, "dir/", "");
  e.Seed(E2E::kBucket, "kept", "old destination bytes");

  auto ok = [&](TaskPtr t) { return e.Add(std::move(t)); };
  auto once = [&](TaskPtr t) {
    t->MaxRetryTime = 0;  // a failure is final at once
    return e.Add(std::move(t));
  };
  TaskPtr h_small = ok(e.HttpTransfer("h-small", 200 << 10));
  TaskPtr h_multi = ok(e.HttpTransfer("h-multi", (3 << 20) + 777));
  TaskPtr t_small = ok(e.TavTransfer("s-small", "t-small", 300 << 10));
  TaskPtr t_multi = ok(e.TavTransfer("s-multi", "t-multi", (3 << 20) + 12345));
  TaskPtr folder = ok(e.TavTransfer("dir/", "dir/", 0));
  TaskPtr kept = e.HttpTransfer("kept", 1000);
  kept->Strategy = common::KEEP_DESTINATION;
  kept = ok(kept);
  TaskPtr no_range = once(e.HttpTransfer("h-norange", (2 << 20) + 5, "mode=ignore-range"));
  TaskPtr refused = once(e.HttpTransfer("h-403", 1000, "status=403"));
  TaskPtr wrong_size = once(e.TavTransfer("s-small", "t-wrongsize", (300 << 10) + 1));
  TaskPtr bad_key = e.HttpTransfer("h-badkey", 1000);
  bad_key->DstSkEncrypt[3] ^= 0x40;
  bad_key = once(bad_key);

  WorkerSettings ws;
  ws.BlockSize = 1 << 20;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  const std::vector<TaskPtr> all = {h_small, h_multi, t_small, t_multi, folder,
                                    kept,    no_range, refused, wrong_size, bad_key};
  ASSERT_TRUE(e.WaitDone(all)) << w->Log();

  // Successes: the right bytes at the destination, reported once.
  struct Good {
    TaskPtr t;
    std::string want;
  } goods[] = {
      {h_small, HttpSourceSim::Content(200 << 10, "h-small")},
      {h_multi, HttpSourceSim::Content((3 << 20) + 777, "h-multi")},
      {t_small, small_src},
      {t_multi, multi_src},
      {folder, ""},
      {kept, "old destination bytes"},
  };
  // Stopped first: a transfer's access record is written just after its
  // report, and the orderly stop flushes the logs.
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
  const std::string access = w->AccessLog();
  for (const Good& g : goods) {
    SCOPED_TRACE(g.t->DstObjectName);
    auto st = e.tm().ReadTransferState(*g.t);
    EXPECT_EQ(st.ErrorInfo, "");
    EXPECT_EQ(st.CurRetryTime, 0);
    EXPECT_EQ(Md5Hex(e.Dst(g.t->DstObjectName)), Md5Hex(g.want));
    auto recs = AccessRecords(access, g.t->DstObjectName);
    ASSERT_EQ(recs.size(), 1u) << access;
    EXPECT_NE(recs[0].find(" status=TAV_OK "), std::string::npos) << recs[0];
    EXPECT_NE(recs[0].find(" err_msg=success"), std::string::npos) << recs[0];
    EXPECT_NE(recs[0].find(" taskid=mig-e2e "), std::string::npos) << recs[0];
  }
  // A multipart copy really was one (several parts under one upload).
  auto multi = e.tav().Object(E2E::kBucket, "h-multi");
  ASSERT_FALSE(multi.is_null());
  EXPECT_EQ(multi.value("parts", 0), 4) << multi.dump();

  // Failures: nothing (or nothing corrupt) written, the reason reported.
  struct Bad {
    TaskPtr t;
    std::string status;
    std::string err_has;
  } bads[] = {
      {no_range, "", ""},
      {refused, "", "403"},
      {wrong_size, "", ""},
      {bad_key, "INIT_TASK_INSTANCE_ERROR", "ak/sk decrypt failed"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.t->DstObjectName);
    auto st = e.tm().ReadTransferState(*b.t);
    EXPECT_NE(st.ErrorInfo, "");
    EXPECT_NE(st.ErrorInfo.find(b.err_has), std::string::npos) << st.ErrorInfo;
    auto recs = AccessRecords(access, b.t->DstObjectName);
    ASSERT_EQ(recs.size(), 1u) << access;
    EXPECT_EQ(recs[0].find(" status=TAV_OK "), std::string::npos) << recs[0];
    if (!b.status.empty()) {
      EXPECT_NE(recs[0].find(" status=" + b.status + " "), std::string::npos) << recs[0];
    }
  }
  EXPECT_EQ(e.Dst("h-norange"), "<missing>");
  EXPECT_EQ(e.Dst("h-403"), "<missing>");
  EXPECT_EQ(e.Dst("h-badkey"), "<missing>");
  EXPECT_EQ(e.OpenUploads(), 0u) << e.tav().State().dump();
  // No key material in the logs.
  for (const std::string& text : {w->Log(), access}) {
    EXPECT_EQ(text.find(e.tav().sk()), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(WorkerE2ETest, StoreFaultsAcrossHundredsOfObjects) {
  E2E e;
  E2E_OR_SKIP(e);
  std::vector<TaskPtr> ts;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; ++i) {
    const bool big = i % 20 == 0;
    const int64_t size = big ? (2 << 20) + 100 * i : 1024 + 97 * i;
    const std::string name = "f-" + std::to_string(i);
    if (i % 2 == 0) {
      ts.push_back(e.Add(e.HttpTransfer(name, size)));
      want[name] = HttpSourceSim::Content(size, name);
    } else {
      const std::string content = HttpSourceSim::Content(size, "src-" + name);
      e.Seed(E2E::kSrcBucket, "src-" + name, content);
      ts.push_back(e.Add(e.TavTransfer("src-" + name, name, size)));
      want[name] = content;
    }
  }
  ASSERT_TRUE(e.tav().SetFaults({{"error_fraction", 0.05},
                                 {"error_status", 503},
                                 {"reset_fraction", 0.02},
                                 {"fail_parts", {2}},
                                 {"fail_parts_times", 1},
                                 {"fail_parts_status", 500},
                                 {"seed", 7}}));
  WorkerSettings ws;
  ws.MaxConcurrency = 16;
  ws.MaxRetry = 5;
  const std::string metrics = "127.0.0.1:" + std::to_string(fl::testing::FreePort());
  ws.MetricsListen = metrics;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(e.WaitDone(ts, 120s)) << w->Log().substr(0, 20000);
  const nlohmann::json injected = e.tav().Faults()["injected"];

  // The worker's metrics agree with what happened: one success per object
  // with all its bytes, the failed attempts under their codes, the part
  // sent again, and nothing running once every transfer is reported.
  std::string scraped;
  for (int i = 0; i < 100; ++i) {
    scraped.clear();
    ASSERT_EQ(fl::testing::GetStatus("http://" + metrics + "/metrics", &scraped), 200);
    if (MetricValue(scraped, "ferrolane_worker_running_transfers") == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  int64_t total_bytes = 0;
  for (const auto& [name, content] : want) total_bytes += static_cast<int64_t>(content.size());
  EXPECT_EQ(MetricValue(scraped, "ferrolane_worker_running_transfers"), 0) << scraped;
  EXPECT_EQ(MetricValue(scraped, "ferrolane_worker_objects_total{code=\"TAV_OK\"}"),
            static_cast<double>(ts.size()))
      << scraped;
  EXPECT_EQ(MetricValue(scraped, "ferrolane_worker_copied_bytes_total"),
            static_cast<double>(total_bytes));
  // Failed attempts, whatever their code; compared with the re-queues below.
  double failed_attempts = 0;
  for (size_t at = scraped.find("\nferrolane_worker_objects_total{code=\"");
       at != std::string::npos;
       at = scraped.find("\nferrolane_worker_objects_total{code=\"", at + 1)) {
    const size_t code_at = at + std::string("\nferrolane_worker_objects_total{code=\"").size();
    const std::string code = scraped.substr(code_at, scraped.find('"', code_at) - code_at);
    if (code != "TAV_OK")
      failed_attempts += std::stod(scraped.substr(scraped.find("} ", code_at) + 2));
  }
  EXPECT_GT(MetricValue(scraped,
                        "ferrolane_worker_request_duration_seconds_count{peer=\"destination\"}"),
            static_cast<double>(ts.size()));
  EXPECT_EQ(MetricValue(scraped, "ferrolane_worker_budget_bytes{state=\"in_use\"}"), 0);
  e.tav().ClearFaults();
  // The faults really hit: errors, resets and a failing part number.
  EXPECT_GT(injected.value("errors", 0), 0) << injected.dump();
  EXPECT_GT(injected.value("resets", 0), 0) << injected.dump();
  EXPECT_FALSE(injected["part_failures"].empty()) << injected.dump();
  // Stopped first: a transfer's access record is written just after its
  // report, and the orderly stop flushes the logs.
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
  const std::string access = w->AccessLog();
  int retried = 0;
  for (const TaskPtr& t : ts) {
    SCOPED_TRACE(t->DstObjectName);
    auto st = e.tm().ReadTransferState(*t);
    EXPECT_EQ(st.ErrorInfo, "");
    retried += st.CurRetryTime > 0;
    EXPECT_EQ(Md5Hex(e.Dst(t->DstObjectName)), Md5Hex(want[t->DstObjectName]));
    // One report per hand-out: one success, plus one failure per re-queue.
    auto recs = AccessRecords(access, t->DstObjectName);
    EXPECT_EQ(recs.size(), static_cast<size_t>(st.CurRetryTime + 1));
    int successes = 0;
    for (const auto& r : recs) successes += r.find(" status=TAV_OK ") != std::string::npos;
    EXPECT_EQ(successes, 1);
  }
  EXPECT_EQ(e.OpenUploads(), 0u);
  int64_t requeues = 0;
  for (const TaskPtr& t : ts) requeues += e.tm().ReadTransferState(*t).CurRetryTime;
  EXPECT_EQ(failed_attempts, static_cast<double>(requeues)) << scraped;
  RecordProperty("requeued_transfers", retried);
  std::printf("faults injected: %s, transfers re-queued: %d\n", injected.dump().c_str(), retried);
}

// The store's refusal ends a transfer at once, a lost connection is tried
// again, and a refused completion aborts its upload: one worker process,
// one fault at a time, each transfer final on its first report.
TEST(WorkerE2ETest, StoreRefusalStopsAtOnceLostConnectionsAreRetriedRefusedCompletionAborts) {
  E2E e;
  E2E_OR_SKIP(e);
  WorkerSettings ws;
  ws.MaxRetry = 3;
  ws.BlockSize = 1 << 20;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  // Requests for `key` with `method` (and, when given, query parameter
  // `param`), as {answered status or 0 for a reset}.
  auto requests = [&](const std::string& key, const std::string& method,
                      const std::string& param = "") {
    std::vector<int> out;
    for (const auto& r : e.tav().Requests()) {
      if (r.value("path", "") != std::string("/") + E2E::kBucket + "/" + key) continue;
      if (r.value("method", "") != method) continue;
      const auto& params = r.contains("params") ? r["params"] : nlohmann::json::object();
      if (!param.empty() && !params.contains(param)) continue;
      out.push_back(r.value("reset", false) ? 0 : r.value("status", -1));
    }
    return out;
  };
  auto run = [&](const std::string& name, int64_t size, const nlohmann::json& faults) {
    EXPECT_TRUE(e.tav().SetFaults(faults));
    TaskPtr t = e.HttpTransfer(name, size);
    t->MaxRetryTime = 0;
    t = e.Add(t);
    EXPECT_TRUE(e.WaitDone({t})) << w->Log().substr(0, 20000);
    EXPECT_TRUE(e.tav().SetFaults(nlohmann::json::object()));
    return e.tm().ReadTransferState(*t);
  };

  // 403 on the PUT: one attempt only, reported with the store's answer.
  auto refused = run("refused", 2000, {{"error_next", 5}, {"error_status", 403},
                                       {"methods", {"PUT"}}});
  EXPECT_NE(refused.ErrorInfo.find("[Code: AccessDenied; "), std::string::npos)
      << refused.ErrorInfo;
  EXPECT_EQ(requests("refused", "PUT"), std::vector<int>{403});
  EXPECT_EQ(e.Dst("refused"), "<missing>");

  // Two resets on the PUT: the third attempt stores the object.
  auto reset = run("reset", 3000, {{"reset_next", 2}, {"methods", {"PUT"}}});
  EXPECT_EQ(reset.ErrorInfo, "");
  EXPECT_EQ(requests("reset", "PUT"), (std::vector<int>{0, 0, 200}));
  EXPECT_EQ(e.Dst("reset"), HttpSourceSim::Content(3000, "reset"));

  // Completion refused (403; the store client itself retries 5xx answers):
  // not sent again, the upload is aborted.
  const int64_t big = (2 << 20) + 10;
  auto incomplete = run("incomplete", big, {{"error_next", 5}, {"error_status", 403},
                                            {"methods", {"POST"}}, {"params", {"uploadId"}}});
  EXPECT_NE(incomplete.ErrorInfo, "");
  EXPECT_EQ(requests("incomplete", "POST", "uploadId"), std::vector<int>{403});
  EXPECT_EQ(requests("incomplete", "DELETE", "uploadId"), std::vector<int>{204});
  EXPECT_EQ(e.Dst("incomplete"), "<missing>");
  EXPECT_EQ(e.OpenUploads(), 0u) << e.tav().State().dump();

  // A reset completion is tried again and the object arrives whole.
  auto completed = run("completed", big, {{"reset_next", 1}, {"methods", {"POST"}},
                                          {"params", {"uploadId"}}});
  EXPECT_EQ(completed.ErrorInfo, "");
  EXPECT_EQ(requests("completed", "POST", "uploadId"), (std::vector<int>{0, 200}));
  EXPECT_EQ(Md5Hex(e.Dst("completed")), Md5Hex(HttpSourceSim::Content(big, "completed")));
  EXPECT_EQ(e.OpenUploads(), 0u);

  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
  const std::string access = w->AccessLog();
  const struct {
    const char* key;
    const char* status;
  } records[] = {{"refused", "TAV_PUT_OBJECT_ERROR"},
                 {"reset", "TAV_OK"},
                 {"incomplete", "TAV_COMPLETE_MULTIPART_UPLOAD_ERROR"},
                 {"completed", "TAV_OK"}};
  for (const auto& r : records) {
    auto recs = AccessRecords(access, r.key);
    ASSERT_EQ(recs.size(), 1u) << r.key << "\n" << access;
    EXPECT_NE(recs[0].find(std::string(" status=") + r.status + " "), std::string::npos) << recs[0];
  }
}

// A service's refusal reaches the report, the access record and the
// failed-object ledger with its code and request id: from the source (a
// same-store object that is missing) and from the destination (a PUT
// refused with 403).
TEST(WorkerE2ETest, ServiceErrorsAreReportedWithTheirCodeAndRequestId) {
  E2E e;
  E2E_OR_SKIP(e);
  std::mutex mu;
  std::vector<common::FailedTransfer> failed;
  e.tm().SetFailureObserver([&](const common::FailedTransfer& f) {
    std::lock_guard<std::mutex> l(mu);
    failed.push_back(f);
  });
  ASSERT_TRUE(e.tav().SetFaults({{"error_next", 5}, {"error_status", 403}, {"methods", {"PUT"}}}));
  TaskPtr missing = e.TavTransfer("no-such-object", "t-missing", 100);
  missing->MaxRetryTime = 0;
  missing = e.Add(missing);
  TaskPtr refused = e.HttpTransfer("refused", 2000);
  refused->MaxRetryTime = 0;
  refused = e.Add(refused);
  auto w = e.StartWorker();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(e.WaitDone({missing, refused})) << w->Log();
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);

  // The request ids the store answered with, by object path.
  std::map<std::string, std::string> request_ids;
  for (const auto& r : e.tav().Requests()) {
    if (r.value("status", 0) >= 400) request_ids[r.value("path", "")] = r.value("requestId", "");
  }
  const struct {
    TaskPtr t;
    std::string path;
    std::string prefix;  // of the report, before the service error's text
    std::string code;
  } cases[] = {
      {missing, std::string("/") + E2E::kSrcBucket + "/no-such-object", "", "NotFound"},
      {refused, std::string("/") + E2E::kBucket + "/refused",
       "Destnation error, Message: ", "AccessDenied"},
  };
  const std::string access = w->AccessLog();
  std::lock_guard<std::mutex> l(mu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t->DstObjectName);
    const std::string rid = request_ids[c.path];
    ASSERT_FALSE(rid.empty()) << e.tav().Requests().dump();
    const std::string info = e.tm().ReadTransferState(*c.t).ErrorInfo;
    EXPECT_EQ(info.rfind(c.prefix + "[Code: " + c.code + "; Message: ", 0), 0u) << info;
    EXPECT_NE(info.find("; RequestId: " + rid + "]"), std::string::npos) << info;
    auto recs = AccessRecords(access, c.t->DstObjectName);
    ASSERT_EQ(recs.size(), 1u) << access;
    EXPECT_NE(recs[0].find(" err_msg=" + info), std::string::npos) << recs[0];
    // The ledger line of the agent that handed the transfer out.
    const common::FailedTransfer* f = nullptr;
    for (const auto& x : failed) {
      if (x.TaskId == c.t->TaskId) f = &x;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ErrorInfo, info);
    const nlohmann::json line = nlohmann::json::parse(agent::FailedObjectLedger::Line(*f, 0));
    EXPECT_EQ(line.value("serviceCode", ""), c.code) << line.dump();
    EXPECT_EQ(line.value("requestId", ""), rid) << line.dump();
  }
  // The worker's own log names the refused request too.
  EXPECT_NE(
      w->Log().find("RequestId: " + request_ids[std::string("/") + E2E::kBucket + "/refused"]),
      std::string::npos);
}

// Without RPCRequestInterval, RPCFreeRequestInterval and RPCRequestMaxTasks
// the worker fetches one transfer at a time and pauses 100 ms after an
// empty fetch instead of asking for nothing without a pause.
TEST(WorkerE2ETest, AbsentPollingSettingsFetchOneTransferAndPauseWhenIdle) {
  E2E e;
  E2E_OR_SKIP(e);
  WorkerSettings ws;
  ws.PollingKeys = false;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  const std::string kGetTask = "TaskServer.GetTask";
  const uint64_t before = e.server().CallCount(kGetTask);
  std::this_thread::sleep_for(1s);
  const uint64_t during = e.server().CallCount(kGetTask) - before;
  EXPECT_GE(during, 3u);
  EXPECT_LE(during, 12u);
  // A fetch asks for (and gets) a transfer.
  TaskPtr t = e.Add(e.HttpTransfer("polled", 1000));
  ASSERT_TRUE(e.WaitDone({t})) << w->Log();
  EXPECT_EQ(e.tm().ReadTransferState(*t).ErrorInfo, "");
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
  const std::string log = w->Log();
  EXPECT_NE(log.find("migration-worker request 1 tasks, get 1 tasks actually"), std::string::npos)
      << log;
  // What replaced the absent settings is said once, at start.
  for (const char* note :
       {"Worker.RPCRequestMaxTasks 0 is below 1", "Worker.RPCFreeRequestInterval 0 is below 100"}) {
    const size_t at = log.find(note);
    EXPECT_NE(at, std::string::npos) << note << "\n" << log;
    EXPECT_EQ(log.find(note, at + 1), std::string::npos) << note;
  }
}

TEST(WorkerE2ETest, LeaseRenewedDuringALongTransferAndDrainedAtShutdown) {
  E2E e;
  E2E_OR_SKIP(e);
  const int64_t size = (6 << 20) + 3;
  TaskPtr t = e.Add(e.HttpTransfer("slow", size));
  // Every part upload waits 300 ms: six parts one at a time take ~2 s.
  ASSERT_TRUE(e.tav().SetFaults({{"delay_ms", 300}, {"methods", {"PUT"}}}));
  WorkerSettings ws;
  ws.MultiMaxConcurrency = 1;
  ws.RenewTaskInterval = 100;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  // Wait until the upload runs, then let the lease age past its 30 s twice
  // over on the task server's clock; renewals keep it.
  for (int i = 0; i < 200 && e.OpenUploads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(e.OpenUploads(), 1u);
  for (int i = 0; i < 3; ++i) {
    e.clock().Advance(20s);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(e.tm().ReadTransferState(*t).Status, common::TASK_STATUS_RUNNING);
  // Shutdown now: the fetch loop stops, the transfer runs to its end.
  w->Signal(SIGTERM);
  ASSERT_TRUE(w->WaitLog("now mig_worker concurrency chan len is: 1, waiting..."));
  EXPECT_EQ(w->Wait(), 1);
  auto st = e.tm().ReadTransferState(*t);
  EXPECT_EQ(st.Status, common::TASK_STATUS_SUCCESS);
  EXPECT_EQ(st.CurRetryTime, 0);  // never expired, never handed out again
  EXPECT_EQ(st.ErrorInfo, "");
  EXPECT_EQ(Md5Hex(e.Dst("slow")), Md5Hex(HttpSourceSim::Content(size, "slow")));
  const std::string log = w->Log();
  EXPECT_LT(log.find("complete, response code is: 0"), log.find("agent-worker shutdown success"));
  EXPECT_EQ(log.find("context time out done"), std::string::npos);
  EXPECT_EQ(log.find("renew task error"), std::string::npos);
}

// A small byte budget and several large objects: each object takes the
// whole budget, so they are copied one at a time. None may lose its lease
// meanwhile (the task server's clock runs past the 30 s lease again and
// again): no transfer expires or is retried, and each object is copied
// once.
TEST(WorkerE2ETest, LargeObjectsOverTheBudgetRunOneAtATimeAndNoLeaseExpires) {
  E2E e;
  E2E_OR_SKIP(e);
  constexpr int kObjects = 3;
  constexpr int64_t kSize = (2 << 20) + 77;  // three parts of 1 MiB at most
  std::vector<TaskPtr> ts;
  for (int i = 0; i < kObjects; ++i) {
    ts.push_back(e.Add(e.HttpTransfer("big-" + std::to_string(i), kSize)));
  }
  ASSERT_TRUE(e.tav().SetFaults({{"delay_ms", 200}, {"methods", {"PUT"}}}));
  WorkerSettings ws;
  ws.MaxBandWidth = 1;  // 131072 bytes: less than one object's claim
  ws.MultiMaxConcurrency = 1;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  bool done = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < until) {
    e.clock().Advance(10s);
    std::this_thread::sleep_for(300ms);
    done = true;
    for (const auto& t : ts) {
      done = done && e.tm().ReadTransferState(*t).Status == common::TASK_STATUS_SUCCESS;
    }
  }
  ASSERT_TRUE(done) << w->Log();
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
  const std::string access = w->AccessLog();
  for (int i = 0; i < kObjects; ++i) {
    const std::string name = "big-" + std::to_string(i);
    auto st = e.tm().ReadTransferState(*ts[i]);
    EXPECT_EQ(st.CurRetryTime, 0) << name;
    EXPECT_EQ(st.ErrorInfo, "") << name;
    EXPECT_EQ(Md5Hex(e.Dst(name)), Md5Hex(HttpSourceSim::Content(kSize, name)));
    EXPECT_EQ(AccessRecords(access, name).size(), 1u) << name;
  }
  EXPECT_EQ(w->Log().find("renew task error"), std::string::npos);
}

TEST(WorkerE2ETest, KilledWorkersTransferIsFinishedByAnotherAfterLeaseExpiry) {
  E2E e;
  E2E_OR_SKIP(e);
  const int64_t size = (5 << 20) + 9;
  TaskPtr t = e.Add(e.HttpTransfer("orphan", size));
  ASSERT_TRUE(e.tav().SetFaults({{"delay_ms", 400}, {"methods", {"PUT"}}}));
  WorkerSettings ws;
  ws.MultiMaxConcurrency = 1;
  auto first = e.StartWorker(ws);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 200 && e.OpenUploads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(e.OpenUploads(), 1u);
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  EXPECT_EQ(e.tm().ReadTransferState(*t).Status, common::TASK_STATUS_RUNNING);
  e.tav().ClearFaults();

  auto second = e.StartWorker(ws);
  ASSERT_NE(second, nullptr);
  std::this_thread::sleep_for(200ms);
  // Still leased to the dead worker: nobody copies it yet.
  EXPECT_EQ(e.Dst("orphan"), "<missing>");
  e.clock().Advance(31s);  // the lease expires; the check pass re-queues it
  ASSERT_TRUE(e.WaitDone({t}));
  auto st = e.tm().ReadTransferState(*t);
  EXPECT_EQ(st.ErrorInfo, "");
  EXPECT_EQ(st.CurRetryTime, 1);
  EXPECT_EQ(Md5Hex(e.Dst("orphan")), Md5Hex(HttpSourceSim::Content(size, "orphan")));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(AccessRecords(second->AccessLog(), "orphan").size(), 1u);
}

// Worker.SourceReadLimit holds one worker's transfers, together, to the
// rate: the same objects are copied once without a cap (what the machine
// itself costs) and once capped at 16 Mbit/s (2 MiB/s).
TEST(WorkerE2ETest, SourceReadLimitHoldsAllTransfersToTheRate) {
  E2E e;
  E2E_OR_SKIP(e);
  constexpr int64_t kSize = (2 << 20) + 4321;  // three parts of 1 MiB at most
  constexpr int kObjects = 4;
  auto copy = [&](const std::string& tag, int64_t limit_mbps) {
    std::vector<TaskPtr> ts;
    for (int i = 0; i < kObjects; ++i) {
      ts.push_back(e.Add(e.HttpTransfer(tag + std::to_string(i), kSize)));
    }
    WorkerSettings ws;
    ws.SourceReadLimit = limit_mbps;
    auto w = e.StartWorker(ws);
    EXPECT_NE(w, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(e.WaitDone(ts, 120s));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < kObjects; ++i) {
      const std::string name = tag + std::to_string(i);
      EXPECT_EQ(Md5Hex(e.Dst(name)), Md5Hex(HttpSourceSim::Content(kSize, name))) << name;
    }
    w->Signal(SIGTERM);
    EXPECT_EQ(w->Wait(), 1);
    return secs;
  };
  const double free_secs = copy("free-", 0);
  const double capped_secs = copy("capped-", 16);
  // The bytes over the cap's rate, less the one bucket (a tenth of a
  // second's worth) the worker starts with.
  const double want = (kObjects * kSize - 0.1 * (2 << 20)) / double(2 << 20);
  EXPECT_GE(capped_secs, want * 0.85) << "uncapped copy took " << free_secs << " s";
  // Start-up and the copy's own work come on top of the cap's time.
  EXPECT_LE(capped_secs, want * 1.15 + free_secs + 1.0) << "uncapped copy took " << free_secs
                                                        << " s";
}

}  // namespace
}  // namespace fl::testing

namespace fl::testing {
namespace {

// TCP sockets of this machine in TIME_WAIT now (IPv4 and IPv6), from the
// kernel's socket summary: walking /proc/net/tcp costs a scan of every
// socket, which with tens of thousands of them took a tenth of the
// machine's CPU away from the run being measured.
int TimeWaitSockets() {
  std::istringstream in(ReadWhole("/proc/net/sockstat"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream ls(line);
    std::string word;
    while (ls >> word) {
      if (word == "tw" && ls >> word) return std::atoi(word.c_str());
    }
  }
  return -1;
}

// CPU seconds (user + system) the process `pid` has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised command name; utime and stime are the
  // 14th and 15th fields of the whole line.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream ls(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && ls >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Throughput figures, not a test: run by scripts/bench-worker (disabled in
// the suite). 10,000 objects of 4 KiB from the HTTP source through one
// worker with MaxConcurrency 64 and FORCE_OVERWRITE; prints objects per
// second, requests per object at each server and the TIME_WAIT peak.
TEST(WorkerE2EBench, DISABLED_SmallObjects) {
  E2E e;
  E2E_OR_SKIP(e);
  const int n = std::getenv("FL_BENCH_OBJECTS") ? std::atoi(std::getenv("FL_BENCH_OBJECTS")) : 10000;
  std::vector<TaskPtr> ts;
  for (int i = 0; i < n; ++i) ts.push_back(e.Add(e.HttpTransfer("b-" + std::to_string(i), 4096)));
  e.tav().ClearRequests();
  WorkerSettings ws;
  ws.MaxConcurrency = 64;
  ws.MaxTasks = 256;
  const int tw_before = TimeWaitSockets();
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  const auto start = std::chrono::steady_clock::now();
  int tw_peak = 0;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      tw_peak = std::max(tw_peak, TimeWaitSockets());
      std::this_thread::sleep_for(200ms);
    }
  });
  const bool ok = e.WaitDone(ts, 600s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ProcessCpuSeconds(w->pid());
  done = true;
  sampler.join();
  ASSERT_TRUE(ok);
  int failed = 0;
  for (const auto& t : ts) failed += !e.tm().ReadTransferState(*t).ErrorInfo.empty();
  // The simulator counts every logged request (its log keeps the last 10,000).
  const size_t store_requests = e.tav().State().value("requests", size_t{0});
  const size_t source_requests = e.http().Requests().size();
  std::printf("objects: %d in %.2f s = %.0f objects/s, failed %d\n", n, secs, n / secs, failed);
  std::printf("requests per object: store %.2f, source %.2f\n",
              static_cast<double>(store_requests) / n, static_cast<double>(source_requests) / n);
  std::printf("worker CPU: %.2f s = %.0f us per object; load average %s",
              cpu, cpu / n * 1e6, ReadWhole("/proc/loadavg").c_str());
  std::printf("TIME_WAIT sockets: %d before, peak %d during the run\n", tw_before, tw_peak);
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
}

// Memory figure, not a test: run by scripts/bench-worker. 16 objects of
// 256 MiB at once through one worker (MaxConcurrency 16, 4 parts of 8 MiB
// in flight each, no byte budget): prints the worker's peak RSS beside the
// bound MaxConcurrency x MultiMaxConcurrency x BlockSize + 64 MiB.
TEST(WorkerE2EBench, DISABLED_PeakRssLargeObjects) {
  E2E e({"--discard-bodies"});
  E2E_OR_SKIP(e);
  const int64_t size = int64_t{256} << 20;
  std::vector<TaskPtr> ts;
  for (int i = 0; i < 16; ++i) ts.push_back(e.Add(e.HttpTransfer("big-" + std::to_string(i), size)));
  WorkerSettings ws;
  ws.MaxConcurrency = 16;
  ws.MultiMaxConcurrency = 4;
  ws.BlockSize = 8 << 20;
  auto w = e.StartWorker(ws);
  ASSERT_NE(w, nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.WaitDone(ts, 600s));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int failed = 0;
  for (const auto& t : ts) failed += !e.tm().ReadTransferState(*t).ErrorInfo.empty();
  const int64_t bound_mib = 16 * 4 * 8 + 64;
  std::printf("16 x 256 MiB in %.1f s (%.0f MB/s), failed %d; worker peak RSS %lld MiB, bound %lld MiB\n",
              secs, 16.0 * size / secs / 1e6, failed, static_cast<long long>(w->PeakRssKiB() / 1024),
              static_cast<long long>(bound_mib));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 1);
}

}  // namespace
}  // namespace fl::testing
