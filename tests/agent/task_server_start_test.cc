// StartTaskServer from the agent's configuration: it serves the process-wide
// task manager on the configured port, a worker's client fetches a transfer
// through it, and a second server on the same port is refused. The default
// task manager can be set only once per process, so this binary holds the
// only test that sets it.
#include "agent/util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/configure.h"
#include "common/task_manager.h"
#include "mig_worker/migration_client.h"

namespace fl::agent {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago: bound to port 0, read back, released.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

TEST(StartTaskServerTest, ServesTheDefaultTaskManagerOnTheConfiguredPort) {
  Configure cfg;
  cfg.Agent.SecurityToken = "start-token";

  // Without a task manager there is nothing to serve.
  cfg.Agent.RPCServerListenPort = FreePort();
  Status none = StartTaskServer(cfg);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "start task error:no task manager");

  ASSERT_TRUE(common::SetDefaultTaskManager(
                  common::NewTaskManager(10, common::QuotaCfg{1000, int64_t{1} << 40, 60}))
                  .ok());
  common::TaskManager* tm = common::DefaultTaskManager();
  ASSERT_NE(tm, nullptr);
  tm->UpdateMigrationMap({"mig-start"});
  auto t = std::make_shared<common::TransferTask>();
  t->MigTaskInfoId = "mig-start";
  t->SrcBucketName = "b";
  t->SrcObjectName = "k";
  t->TaskExpiretime = 60;
  t->ObjectSize = 10;
  t->Gen_transfer_id();
  ASSERT_EQ(tm->AddTask(t).code, common::CODE_OK);

  // The probed port may be taken by someone else meanwhile; probe again then.
  Status started;
  for (int attempt = 0; attempt < 5; ++attempt) {
    cfg.Agent.RPCServerListenPort = FreePort();
    ASSERT_GT(cfg.Agent.RPCServerListenPort, 0);
    started = StartTaskServer(cfg);
    if (started.ok()) break;
  }
  ASSERT_TRUE(started.ok()) << started.ToString();
  const std::string port = std::to_string(cfg.Agent.RPCServerListenPort);

  {
    auto client = mig_worker::NewMigrationClient("127.0.0.1:" + port, "start-token",
                                                 "127.0.0.1", 5s);
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    std::vector<common::TaskInfo> got = (*client)->getTask(5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].TaskId, t->TaskId);
    EXPECT_EQ(tm->ReadTransferState(*t).Status, common::TASK_STATUS_RUNNING);
    EXPECT_TRUE((*client)->renewTask(common::MIGRATION_TASK_TYPE, t->TaskId).ok());
  }

  // The port is taken by the first server now.
  Status again = StartTaskServer(cfg);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message().rfind("start task error:listen tcp :" + port + ": ", 0), 0u)
      << again.message();
  EXPECT_NE(again.message().find("in use"), std::string::npos) << again.message();
}

}  // namespace
}  // namespace fl::agent
