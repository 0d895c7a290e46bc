// The agent's configuration record, read from "agent.conf", validated once at
// start, and partly reloaded by AutoLoad.
//
// Threads: the process-wide record Cfg() is filled and validated by the main
// thread before any other thread starts. Afterwards only the reload loop
// writes to it, and only the three FlowControl values, each an atomic 64-bit
// integer read and written without a lock; every other field is constant and
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/config_keys.h"
#include "common/quota_cfg.h"
#include "mig_worker/configure.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace fl::agent {

struct AccountCfg {
  std::string AccessKeyId;
  std::string SecretAccessKey;  // secret: printed masked
};

struct LogCfg {
  std::string LogPath;
  std::string LogLevel;
  int64_t LogSave = 0;
};

struct ServerCfg {
  std::string Host;  // control-plane endpoint, optionally with "https://"
  std::string Path;
};

struct AgentCfg {
  std::string Type;  // "agent" or "worker"
  bool MixWoker = false;
  int64_t MaxCpus = 0;
  int64_t RPCServerListenPort = 0;
  int64_t RequestTaskInterval = 0;  // accepted, not used
  int64_t UpdateTaskInterval = 0;   // accepted, not used
  int64_t DispatchConcurrency = 0;
  std::vector<std::string> MigrationTaskList;
  int64_t LocalBufferTaskSize = 0;
  int64_t OnlineTaskMaxNum = 0;
  int64_t TaskExpireTime = 0;  // seconds
  int32_t DispatchMaxRetryTimes = 0;
  std::string SecurityToken;  // secret: printed masked
  std::string DataPath;
  std::string SrcInternalEndpoint;
  std::string DstInternalEndpoint;
  int64_t ConfAutoLoadInterval = 0;  // seconds; <= 0 switches reloading off
  // Metrics endpoint of the agent ("host:port" or a port on 127.0.0.1);
  // empty: no endpoint.
  std::string MetricsListen;
  // Failed-object ledger in DataPath/failed-objects: the size in MiB at
  // which a task's file is rotated (0 or less: no ledger) and how many
  // rotated files are kept.
  int64_t FailedLedgerMaxMB = 64;
  int64_t FailedLedgerBackups = 4;
};

struct WorkerCfg {
  std::string AgentServer;
  int32_t HttpConnectTimeout = 0;      // milliseconds
  int64_t ShutdownTimeout = 0;         // seconds
  int64_t RenewTaskInterval = 0;       // milliseconds
  int64_t RPCRequestInterval = 0;      // milliseconds
  int64_t RPCFreeRequestInterval = 0;  // milliseconds
  int64_t MaxConcurrency = 0;
  int64_t MaxBandWidth = 0;  // Mbit/s
  int64_t RPCRequestMaxTasks = 0;
  int64_t MigrateMaxRetryTimes = 0;
  int64_t MultiMaxConcurrency = 0;
  int64_t BlockSize = 0;  // bytes
  std::string RsaPrivateKeyFile;
  // Metrics endpoint of a worker process, as Agent.MetricsListen (a worker
  // inside the agent process is served by the agent's endpoint).
  std::string MetricsListen;
  // Cap on the bytes per second read from sources, shared by the worker's
  // transfers; 0 (or below) is no cap.
  int64_t SourceReadLimit = 0;  // Mbit/s
};

// Quotas of the task manager. Each value is read and written as one atomic
// 64-bit integer so the reload loop can change them while others read.
struct FlowControlCfg {
  std::atomic<int64_t> Qps{0};
  std::atomic<int64_t> BandWidth{0};            // Mbit/s as read; bytes/s after CheckValid
  std::atomic<int64_t> FlowControlInterval{0};  // seconds

  FlowControlCfg() = default;
  FlowControlCfg(const FlowControlCfg& o) { *this = o; }
  FlowControlCfg& operator=(const FlowControlCfg& o) {
    Qps.store(o.Qps.load());
    BandWidth.store(o.BandWidth.load());
    FlowControlInterval.store(o.FlowControlInterval.load());
    return *this;
  }
  // "agent.FlowControlCfg{Qps:1, BandWidth:2, FlowControlInterval:3}"
  std::string GoString() const;
};

// Where a reload pushes changed settings. Filled at agent start-up by the
// process entry: get/upload_flow_control from DefaultTaskManager (its
// current total quota and UploadFlowControl), set_worker_total_quota from the
// in-process worker's DefaultFlowControl (setTotalQuota) when a worker runs
// in this process. An unset member means that object does not run here, and
// the matching apply step is skipped.
struct ReloadTargets {
  std::function<common::QuotaCfg()> get_flow_control;
  std::function<Status(const common::QuotaCfg&)> upload_flow_control;
  std::function<void(int64_t)> set_worker_total_quota;  // bytes
  // The in-process worker's source read cap (bytes per second; 0: none).
  std::function<void(int64_t)> set_worker_source_read_limit;
};

struct Configure {
  AccountCfg Account;
  LogCfg Log;
  ServerCfg Server;
  AgentCfg Agent;
  WorkerCfg Worker;
  FlowControlCfg FlowControl;

  // Completes and checks the record in place (see the definition for the
  // steps); prints its messages to `out`. Creates Log.LogPath and, in the
  // agent role, Agent.DataPath. Every error reads "conf check faild: "
  // followed by what failed, naming the key (for example "Agent.Type must
  // be agent or worker, got \"Agent\""). Start-up and `-check` both run it;
  // a check that start-up needs belongs here. Run once at start.
  Status CheckValid(std::ostream& out = std::cout);

  // The reload loop: returns at once (after an Info message) when
  // Agent.ConfAutoLoadInterval <= 0; otherwise sleeps 60 s, then runs
  // ReloadOnce and sleeps Agent.ConfAutoLoadInterval seconds, forever. The
  // process never stops it; `stop` (checked around every sleep) exists for
  // tests. Runs on a thread of its own.
  void AutoLoad(const std::string& path, const ReloadTargets& targets, Clock* clock = SystemClock(),
                std::stop_token stop = {});

  // One reload pass: re-reads `path` into a fresh record and applies its
  // quotas (loadFlowControl) and worker bandwidth (loadClientFlowControl) by
  // the role of this running record. Failures are logged on the agent log;
  // nothing escapes.
  void ReloadOnce(const std::string& path, const ReloadTargets& targets);

  // Applies the quotas of a newly read record to the task manager.
  void loadFlowControl(const Configure& fresh, const ReloadTargets& targets);
  // Applies the worker bandwidth of a newly read record to the worker budget.
  void loadClientFlowControl(const Configure& fresh, const ReloadTargets& targets);

  // %#v form, secrets masked.
  std::string GoString() const;
};

// Reads the file at `path` into `*out`. On error `*out` is left unchanged and
// the reader's error is returned (see utils/ini.h); a file that sets nothing
// (empty, or only blank lines, comments and headers) fails with
// "<path> is empty (no settings)".
Status LoadConfigure(const std::string& path, Configure* out);

// Reads configuration text (named `file_name` in errors) into `*out`.
Status LoadConfigureText(std::string_view text, std::string_view file_name, Configure* out);

// Shortest Agent.SecurityToken accepted: with an empty or one-character
// token anyone who reaches the task server's port could take and report
// transfers.
inline constexpr size_t kMinSecurityTokenLength = 2;

// The metrics endpoint this process serves, as metrics::ListenAddress gives
// it ("" for none): Agent.MetricsListen in the agent role (an in-process
// worker is served by it), Worker.MetricsListen in the worker role. The
// error names the key.
Result<std::string> MetricsListenAddress(const Configure& cfg);

// Every key the file reader accepts, in the reader's order, with the value
// of its field in `c` (see config_keys.h).
std::vector<BoundConfigKey> BoundConfigKeys(const Configure& c);

// The process-wide agent record (never destroyed).
Configure& Cfg();

// The worker record derived from a validated agent record.
mig_worker::Configure AgentCfg2WorkerCfg(const Configure& cfg);

}  // namespace fl::agent
