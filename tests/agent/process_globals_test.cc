#include "agent/process_globals.h"

#include <gtest/gtest.h>

#include <climits>

#include "agent/control_plane_peer_testutil.h"
#include "agent/task_generator.h"
#include "common/task_manager.h"

namespace fl::agent {
namespace {

// StaticVarInit builds the process-wide objects once per process, so this
// binary holds a single case. The generator registers with a loopback
// control plane.
TEST(AgentStaticVarTest, TaskManagerTakesTheQuotasAndAnUnwrappedOnlineLimit) {
  testing::ControlPlanePeer peer;
  peer.Answer("initialization", 200,
              R"({"statusCode":1,"agentToken":"tok","result":[{"taskId":"t1","name":"job"}]})");
  static Configure cfg;  // the generator keeps a reference for the process's life
  cfg.Account.AccessKeyId = "ak";
  cfg.Account.SecretAccessKey = "sk";
  cfg.Server.Host = peer.Endpoint();
  cfg.Server.Path = peer.Path();
  cfg.Agent.DataPath = ::testing::TempDir();
  cfg.Agent.LocalBufferTaskSize = 10;
  cfg.Agent.OnlineTaskMaxNum = (int64_t{1} << 32) + 5;  // would wrap to 5
  cfg.FlowControl.Qps.store(100);
  cfg.FlowControl.BandWidth.store(13107200);
  cfg.FlowControl.FlowControlInterval.store(10);
  ASSERT_TRUE(StaticVarInit(cfg).ok());
  common::TaskManager* tm = common::DefaultTaskManager();
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->onlineTaskMaxNum(), INT_MAX);
  EXPECT_EQ(tm->GetFlowControl(), (common::QuotaCfg{100, 13107200, 10}));
  EXPECT_FALSE(StaticVarInit(cfg).ok());  // built once

  AgentGenerator* g = DefaultAgentGenerator();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->agentToken(), "tok");
  EXPECT_EQ(g->TaskIds(), std::vector<std::string>{"t1"});
  EXPECT_EQ(peer.Calls("initialization").size(), 1u);  // the refused second call sends nothing

  ASSERT_NE(DefaultHttpClient(), nullptr);
  const qmx::http::ClientOptions& downloads = DefaultHttpClient()->options();
  EXPECT_EQ(downloads.limits.connect_timeout, std::chrono::milliseconds(2000));
  EXPECT_FALSE(downloads.reuse_connections);
  EXPECT_EQ(downloads.overall_timeout.count(), 0);
}

}  // namespace
}  // namespace fl::agent
