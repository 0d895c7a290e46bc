#include "agent/process_globals.h"

#include <gtest/gtest.h>

#include <climits>

#include "common/task_manager.h"

namespace fl::agent {
namespace {

// StaticVarInit builds the process-wide task manager once per process, so
// this binary holds a single case.
TEST(AgentStaticVarTest, TaskManagerTakesTheQuotasAndAnUnwrappedOnlineLimit) {
  Configure cfg;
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

  ASSERT_NE(DefaultHttpClient(), nullptr);
  const qmx::http::ClientOptions& downloads = DefaultHttpClient()->options();
  EXPECT_EQ(downloads.limits.connect_timeout, std::chrono::milliseconds(2000));
  EXPECT_FALSE(downloads.reuse_connections);
  EXPECT_EQ(downloads.overall_timeout.count(), 0);
}

}  // namespace
}  // namespace fl::agent
