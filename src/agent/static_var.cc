#include "agent/static_var.h"

#include "common/task_manager.h"

namespace fl::agent {

Status StaticVarInit(const Configure& cfg) {
  // 1. The object-list download client joins here with the list-file
  //    dispatch (connection reuse off, 2-second connect time-out).

  // 2. The task manager.
  common::QuotaCfg quota;
  quota.Qps = cfg.FlowControl.Qps.load();
  quota.Bandwidth = cfg.FlowControl.BandWidth.load();
  quota.FlowcontrolInterval = cfg.FlowControl.FlowControlInterval.load();
  FL_RETURN_IF_ERROR(common::SetDefaultTaskManager(
      common::NewTaskManager(static_cast<int>(cfg.Agent.OnlineTaskMaxNum), quota)));

  // 3. The agent generator (control-plane registration and task list) joins
  //    here; its init error is this function's error.
  return Status::OK();
}

}  // namespace fl::agent
