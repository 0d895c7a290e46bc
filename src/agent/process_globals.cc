#include "agent/process_globals.h"

#include <algorithm>
#include <climits>

#include "agent/failed_object_ledger.h"
#include "agent/task_generator.h"
#include "common/task_manager.h"
#include "log/log.h"
#include "mig_worker/process_globals.h"

namespace fl::agent {
namespace {

qmx::http::Client* g_default_http_client = nullptr;

}  // namespace

qmx::http::Client* DefaultHttpClient() { return g_default_http_client; }

Status StaticVarInit(const Configure& cfg) {
  // 1. The object-list download client: the worker's plain policy with a
  //    2-second connect time-out.
  if (g_default_http_client == nullptr) {
    g_default_http_client = new qmx::http::Client(mig_worker::PlainClientOptions(2000));
  }

  // 2. The task manager.
  common::QuotaCfg quota;
  quota.Qps = cfg.FlowControl.Qps.load();
  quota.Bandwidth = cfg.FlowControl.BandWidth.load();
  quota.FlowcontrolInterval = cfg.FlowControl.FlowControlInterval.load();
  // The manager counts in int: a limit beyond that range means "no practical
  // limit" and must not wrap to a small one (or to a negative one that
  // refuses every transfer).
  const int64_t online = std::clamp<int64_t>(cfg.Agent.OnlineTaskMaxNum, INT_MIN, INT_MAX);
  FL_RETURN_IF_ERROR(
      common::SetDefaultTaskManager(common::NewTaskManager(static_cast<int>(online), quota)));
  // 2a. The failed-object ledger, fed by the task manager.
  if (cfg.Agent.FailedLedgerMaxMB > 0) {
    FailedObjectLedger::Options lo;
    lo.data_path = cfg.Agent.DataPath;
    lo.max_bytes = std::min<int64_t>(cfg.Agent.FailedLedgerMaxMB, int64_t{1} << 20) << 20;
    lo.backups = static_cast<int>(std::clamp<int64_t>(cfg.Agent.FailedLedgerBackups, 0, 1000));
    auto ledger = std::make_shared<FailedObjectLedger>(std::move(lo));
    common::DefaultTaskManager()->SetFailureObserver(
        [ledger](const common::FailedTransfer& f) {
          if (Status st = ledger->Append(f); !st.ok()) {
            log::AgentLogger()
                .Error("[task:%s] transfer %s failed, not recorded: %s", f.MigTaskInfoId,
                       f.TaskId, st)
                .IgnoreError();
          }
        });
  }

  // 3. The agent generator: registration with the control plane and the
  //    task list. Its init error is this function's error.
  auto generator = std::make_unique<AgentGenerator>(cfg, common::DefaultTaskManager(),
                                                    g_default_http_client);
  FL_RETURN_IF_ERROR(generator->init());
  return SetDefaultAgentGenerator(std::move(generator));
}

}  // namespace fl::agent
