// Agent-side helpers used at start-up.
//
// StartTaskServer opens the task server ("TaskServer" RPC service, see
// common/task_service.h) that workers call for transfers. The server object
// is process-wide: created once, never destroyed, and it serves on threads
// of its own for the life of the process.
#pragma once

#include <string>

#include "agent/configure.h"
#include "common/task_manager.h"
#include "utils/status.h"

namespace fl::agent {

// Starts the task server for the agent's process-wide task manager on every
// local address at port Agent.RPCServerListenPort, with token
// Agent.SecurityToken, and returns at once. Fails with "start task error:%s"
// when it cannot listen, or when no task manager has been set up.
Status StartTaskServer(const Configure& cfg);

// The same with explicit parts: `host` "" means every local address.
// `task_manager` must live for the rest of the process. Calling it again
// starts a further server.
Status StartTaskServer(const std::string& host, int port, const std::string& security_token,
                       common::TaskManager* task_manager);

}  // namespace fl::agent
