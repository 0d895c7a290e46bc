// The agent's progress updates against the control-plane simulator: the
// names of failed objects reach the control plane although the update that
// first carried them failed, and each name is sent until an update carrying
// it is accepted, never after.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/task_generator.h"
#include "common/task_manager.h"
#include "e2e/control_plane_sim_testutil.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/rsa_testutil.h"
#include "qmx/core/retry.h"
#include "qmx/http/http.h"

namespace fl::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The "failedTasks" names of the update request bodies the simulator got,
// oldest first, one list per update.
std::vector<std::vector<std::string>> SentFailedNames(CpSim& cp) {
  std::vector<std::vector<std::string>> out;
  for (const json& call : cp.Calls("update")) {
    std::vector<std::string> names;
    const json body = call.value("request", json());
    for (const json& item : body.value("taskUpdateInfo", json::array())) {
      for (const json& f : item.value("failedTasks", json::array())) {
        names.push_back(f.value("objectName", ""));
      }
    }
    out.push_back(std::move(names));
  }
  return out;
}

TEST(ProgressUpdateE2ETest, FailedNamesOutliveAFailedUpdateAndAreSentOnce) {
  TestRsaKey rsa(1024);
  json job = {{"taskId", "job-1"},
              {"name", "job one"},
              {"srcProvider", "HTTP"},
              {"dstBucket", "dst"},
              {"dstEndpoint", "http://127.0.0.1:1"},
              {"dstAk", "dak"},
              {"dstSk", "dsk"},
              {"slices",
               {{{"lines",
                  {"http://127.0.0.1:1/a STANDARD 10", "http://127.0.0.1:1/b STANDARD 20",
                   "http://127.0.0.1:1/c STANDARD 30"}}}}}};
  // The first update is answered 500 and changes nothing there.
  json scenario = {{"tasks", {job}},
                   {"inject", {{{"call", "update"}, {"httpStatus", 500}, {"times", 1}}}}};
  CpSim cp(scenario, rsa.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();

  char tmpl[] = "/tmp/fl_progress_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  agent::Configure cfg;
  cfg.Account.AccessKeyId = cp.ak();
  cfg.Account.SecretAccessKey = cp.sk();
  cfg.Server.Host = cp.endpoint();
  cfg.Server.Path = "/v1/agent";
  cfg.Agent.DataPath = dir;
  cfg.Agent.LocalBufferTaskSize = 100;
  cfg.Agent.DispatchConcurrency = 1;
  cfg.Agent.TaskExpireTime = 600;
  cfg.Agent.DispatchMaxRetryTimes = 0;  // a failure is final at once
  auto tm = common::NewTaskManager(1000, common::QuotaCfg{1000000, int64_t{1} << 40, 1});
  qmx::http::InitClient(false);
  qmx::http::Client downloads(mig_worker::PlainClientOptions(2000));
  agent::GeneratorOptions opts;
  opts.refusal_pause = std::chrono::milliseconds(10);
  opts.consumer_end_pause = std::chrono::milliseconds(1);
  // No retry inside the client: the injected 500 reaches the update loop.
  opts.client.retry = qmx::NewBackOffRetryPolicy(0, 0, 0);
  agent::AgentGenerator g(cfg, tm.get(), &downloads, opts);
  ASSERT_TRUE(g.init().ok());
  g.DispatchOnce();  // the slice is downloaded and read
  g.DispatchOnce();  // and its transfers offered
  auto leased = tm->GetTask(10);
  ASSERT_EQ(leased.size(), 3u);
  for (const auto& t : leased) {
    common::CompleteTaskRequest req{0, t->TaskId, t->SrcObjectName == "b" ? 0 : -1,
                                    "gone: " + t->SrcObjectName, "10.0.0.1"};
    ASSERT_EQ(tm->CompleteTask(req).code, common::CODE_OK);
  }

  g.UpdateOnce();  // refused with 500
  EXPECT_TRUE(cp.Task("job-1")["failedTasks"].empty());
  g.UpdateOnce();  // accepted
  g.UpdateOnce();  // nothing new
  json t = cp.Task("job-1");
  EXPECT_EQ(t["failedCount"], 2);
  EXPECT_EQ(t["finishedCount"], 1);
  std::multiset<std::string> names;
  for (const json& f : t["failedTasks"]) names.insert(f.value("objectName", ""));
  EXPECT_EQ(names, (std::multiset<std::string>{"a", "c"})) << t["failedTasks"];
  for (const json& f : t["failedTasks"]) {
    EXPECT_EQ(f.value("errInfo", ""), "gone: " + f.value("objectName", ""));
  }
  const auto sent = SentFailedNames(cp);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 2u);  // refused
  EXPECT_EQ(sent[1].size(), 2u);  // sent again, accepted
  EXPECT_TRUE(sent[2].empty());   // not again
  EXPECT_TRUE(cp.State()["problems"].empty()) << cp.State()["problems"];
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace fl::testing
