// The metrics endpoint: recorded values scraped over HTTP from a real
// server, and the exposition checked by Prometheus' own promtool.
#include "common/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace fl::metrics {
namespace {

TEST(MetricsListenAddress, BarePortsGoToLoopbackAndBadValuesAreRefused) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"9464", "127.0.0.1:9464"}, {"0.0.0.0:9464", "0.0.0.0:9464"},
      {"127.0.0.1:0", "127.0.0.1:0"}};
  for (const auto& [in, out] : good) {
    Result<std::string> got = ListenAddress(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, out);
  }
  for (const char* bad : {"abc", "host:", ":9464", "1:99999", "9464x", "-1"}) {
    EXPECT_FALSE(ListenAddress(bad).ok()) << bad;
  }
}

// Values of the exposition line that starts with `series` (exact match of
// the name and labels), or -1.
double Value(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

TEST(Metrics, ScrapedOverHttpAndAcceptedByPromtool) {
  ASSERT_TRUE(Serve("127.0.0.1:0").ok());
  const std::string addr = ServingAddress();
  ASSERT_FALSE(addr.empty());
  EXPECT_TRUE(Serve("127.0.0.1:0").ok()) << "the same address again changes nothing";
  EXPECT_FALSE(Serve("127.0.0.1:1").ok()) << "a second address is refused";

  TransferQueued("job-1");
  TransferQueued("job-1");
  TransferLeased("job-1");
  TransferRequeued("job-1");
  TransferRetired("job-1", /*failed=*/true);
  QuotaRefused("task qps reach quota");
  TransferListed("job-1");
  TransferListed("job-1");
  TransferListed("job-1");
  TransfersDispatched("job-1", 5);
  TransferCounted("job-1", false);
  CheckpointOffset("job-1", 4096);
  ControlPlaneCall("update", "ok");
  RunningTransfersAdd(3);
  RunningTransfersAdd(-1);
  BudgetBytes(1 << 20, 8 << 20);
  BytesCopied(12345);
  ObjectDone(1);
  ObjectDone(1);
  ObjectDone(9);
  ObjectDone(200);
  PartRetried();
  RequestSeconds("source", 0.02);
  RpcError("getTask");

  httplib::Client client("http://" + addr);
  httplib::Result res = client.Get("/metrics");
  ASSERT_TRUE(res) << "no answer from " << addr;
  ASSERT_EQ(res->status, 200);
  const std::string& text = res->body;
  EXPECT_EQ(Value(text, "ferrolane_agent_transfers_queued_total{task=\"job-1\"}"), 2);
  EXPECT_EQ(Value(text, "ferrolane_agent_transfers_retired_total{outcome=\"failed\",task=\"job-1\"}"),
            1);
  EXPECT_EQ(Value(text, "ferrolane_agent_quota_refusals_total{reason=\"task qps reach quota\"}"), 1);
  EXPECT_EQ(Value(text, "ferrolane_agent_transfers_listed_total{task=\"job-1\"}"), 3);
  EXPECT_EQ(Value(text, "ferrolane_agent_transfers_dispatched_total{task=\"job-1\"}"), 5);
  EXPECT_EQ(Value(text, "ferrolane_agent_checkpoint_offset_bytes{task=\"job-1\"}"), 4096);
  EXPECT_EQ(Value(text, "ferrolane_worker_running_transfers"), 2);
  EXPECT_EQ(Value(text, "ferrolane_worker_budget_bytes{state=\"total\"}"), 8 << 20);
  EXPECT_EQ(Value(text, "ferrolane_worker_copied_bytes_total"), 12345);
  // Result codes by their printed names (9 prints under its short name); a
  // code without a name keeps its number.
  EXPECT_EQ(Value(text, "ferrolane_worker_objects_total{code=\"TAV_OK\"}"), 2);
  EXPECT_EQ(Value(text, "ferrolane_worker_objects_total{code=\"GET_OBJECT_LASTMODIFIED_ERROR\"}"),
            1);
  EXPECT_EQ(Value(text, "ferrolane_worker_objects_total{code=\"200\"}"), 1);
  EXPECT_EQ(text.find("ferrolane_worker_objects_total{code=\"1\"}"), std::string::npos);
  EXPECT_EQ(Value(text, "ferrolane_worker_request_duration_seconds_count{peer=\"source\"}"), 1);
  EXPECT_EQ(Value(text, "ferrolane_worker_rpc_errors_total{call=\"getTask\"}"), 1);

  const char* promtool = "/usr/bin/promtool";
  if (std::fopen(promtool, "r") == nullptr) GTEST_SKIP() << "promtool not installed";
  const std::string file = ::testing::TempDir() + "metrics.txt";
  std::ofstream(file) << text;
  const std::string cmd = std::string(promtool) + " check metrics < " + file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << "promtool findings:\n" << out;
}

// A job that leaves the listing takes its series with it; other jobs keep
// theirs, and recording while series are removed is safe.
TEST(Metrics, ForgottenTaskLosesItsSeries) {
  for (const std::string task : {"gone", "kept"}) {
    TransferQueued(task);
    TransferLeased(task);
    TransferRequeued(task);
    TransferRetired(task, true);
    TransferRetired(task, false);
    TransferListed(task);
    TransfersDispatched(task, 3);
    TransferCounted(task, true);
    TransferCounted(task, false);
    CheckpointOffset(task, 77);
  }
  ForgetTask("gone");
  std::string text = Exposition();
  EXPECT_EQ(text.find("task=\"gone\""), std::string::npos) << text;
  EXPECT_EQ(Value(text, "ferrolane_agent_transfers_counted_total{outcome=\"failed\",task=\"kept\"}"),
            1);
  EXPECT_EQ(Value(text, "ferrolane_agent_checkpoint_offset_bytes{task=\"kept\"}"), 77);
  EXPECT_EQ(Value(text, "ferrolane_agent_transfers_listed_total{task=\"kept\"}"), 1);
  ForgetTask("never-seen");  // nothing to remove

  // A later event starts again from zero.
  TransferQueued("gone");
  EXPECT_EQ(Value(Exposition(), "ferrolane_agent_transfers_queued_total{task=\"gone\"}"), 1);

  std::atomic<int> running{3};
  std::vector<std::thread> recorders;
  for (int t = 0; t < 3; ++t) {
    recorders.emplace_back([&running] {
      for (int i = 0; i < 5000; ++i) {
        TransferLeased("churn");
        TransferCounted("churn", false);
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) {
    ForgetTask("churn");
    std::this_thread::yield();
  }
  for (auto& th : recorders) th.join();
  ForgetTask("churn");
  EXPECT_EQ(Exposition().find("task=\"churn\""), std::string::npos);
}

// The series a counter used last is remembered; forgetting its job must
// forget that too, so that the next transfer of a job of the same name is
// counted in a new series from zero.
TEST(Metrics, SeriesUsedLastIsForgottenWithItsTask) {
  for (int round = 1; round <= 3; ++round) {
    TransferLeased("again");
    TransferLeased("again");
    TransferCounted("again", false);
    std::string text = Exposition();
    EXPECT_EQ(Value(text, "ferrolane_agent_transfers_leased_total{task=\"again\"}"), 2) << round;
    EXPECT_EQ(
        Value(text, "ferrolane_agent_transfers_counted_total{outcome=\"finished\",task=\"again\"}"),
        1)
        << round;
    ForgetTask("again");
    EXPECT_EQ(Exposition().find("task=\"again\""), std::string::npos) << round;
  }
}

}  // namespace
}  // namespace fl::metrics
