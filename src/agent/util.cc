#include "agent/util.h"

#include <limits>

#include "common/task_service.h"
#include "utils/strformat.h"

namespace fl::agent {

Status StartTaskServer(const std::string& host, int port, const std::string& security_token,
                       common::TaskManager* task_manager) {
  if (task_manager == nullptr) return Status::Error("start task error:no task manager");
  auto server = common::ServeTaskServer(host, port, security_token, task_manager);
  if (!server.ok()) return server.status();
  // Serving lasts as long as the process: the server is never destroyed, so
  // its threads may run on during exit.
  (void)server->release();
  return Status::OK();
}

Status StartTaskServer(const Configure& cfg) {
  const int64_t port = cfg.Agent.RPCServerListenPort;
  if (port < 0 || port > std::numeric_limits<uint16_t>::max()) {
    return Status::Error(Sprintf("start task error:listen tcp :%d: invalid port", port));
  }
  return StartTaskServer("", static_cast<int>(port), cfg.Agent.SecurityToken,
                         common::DefaultTaskManager());
}

}  // namespace fl::agent
