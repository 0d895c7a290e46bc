// Process entry of ferrolane-agent: command line, configuration, role
// start-up, signal wait, drain and exit.
//
// One executable serves both roles. Agent.Type "agent" runs the agent role
// (task manager, generator loops, configuration reload, task server);
// Agent.MixWoker adds a worker in the same process; Agent.Type "worker" runs
// a worker only. The role objects are started in one place each below
// (StartAgentRole, StartWorkerRole) and stopped in one place (Shutdown).
//
// Exit statuses: 0 after -h or -v, 2 after a bad command line, 1 in every
// other case (start-up error or orderly shutdown), always one second after
// the decision to exit so the log writers can drain.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <iostream>
#include <vector>

#include "agent/configure.h"
#include "agent/product.h"
#include "agent/preflight.h"
#include "agent/process_globals.h"
#include "agent/task_generator.h"
#include "agent/util.h"
#include "common/metrics.h"
#include "common/task_manager.h"
#include "log/log.h"
#include "mig_worker/configure.h"
#include "mig_worker/credentials.h"
#include "mig_worker/migration_worker.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/source_read_limit.h"
#include "utils/strformat.h"

namespace {

using fl::Sprintf;
using fl::Status;

constexpr const char kDefaultConfDir[] = "../conf";
constexpr const char kConfFileName[] = "agent.conf";
constexpr size_t kLogBufferLength = 10240;
constexpr const char kAgentLineFormat[] = "[%t %d] [%L] %M";

// ---- command line ----

struct CommandLine {
  std::string conf_dir = kDefaultConfDir;
  bool help = false;
  bool version = false;
  bool check = false;  // pre-flight check only
};

void PrintUsage(const char* program) {
  std::string name = std::filesystem::path(program).filename().string();
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -c string\n"
               "    \troot path of config file (default \"%s\")\n"
               "  -check\n"
               "    \tto check the configuration and the environment, then exit\n"
               "  -h\tto show help\n"
               "  -v\tto show version of agent\n",
               name.c_str(), kDefaultConfDir);
}

bool ParseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Options are "-x", "--x", "-x=value" and, for -c, "-c value". Parsing stops
// at "--" or at the first argument that is not an option. Returns false
// (after printing the problem) on an unknown option or a missing value.
bool ParseCommandLine(int argc, char** argv, CommandLine* cl) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      return false;
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "v" || name == "check") {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for -%.*s: parse error\n",
                     static_cast<int>(value.size()), value.data(),
                     static_cast<int>(name.size()), name.data());
        return false;
      }
      (name == "h" ? cl->help : name == "v" ? cl->version : cl->check) = on;
    } else if (name == "c") {
      if (!has_value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -c\n");
          return false;
        }
        value = argv[++i];
      }
      cl->conf_dir = std::string(value);
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n",
                   static_cast<int>(name.size()), name.data());
      return false;
    }
  }
  return true;
}

// ---- exit ----

// Every status-1 exit: write out what the logs hold, wait one second, end.
// Process-wide objects are never destroyed, so the process ends without
// running destructors under live threads.
[[noreturn]] void AbnormalExit() {
  std::fflush(stdout);
  fl::log::FlushAll(std::chrono::milliseconds(3000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fl::log::FlushAll(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  std::_Exit(1);
}

// ---- processors ----

// Limits the processors this process may run on at once to `n`, by keeping
// the first `n` processors of the current affinity set when it has more.
void SetMaxProcs(int64_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (n < 1 || sched_getaffinity(0, sizeof set, &set) != 0) return;
  if (CPU_COUNT(&set) <= n) return;
  cpu_set_t keep;
  CPU_ZERO(&keep);
  int64_t kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &keep);
      ++kept;
    }
  }
  sched_setaffinity(0, sizeof keep, &keep);
}

// ---- open-file limit ----

// What RaiseOpenFileLimit did, for the role's log once it exists.
struct OpenFileLimit {
  uint64_t before = 0;  // soft limit inherited
  uint64_t after = 0;   // soft limit now
  uint64_t hard = 0;
  Status status;        // why the limit could not be raised
};

std::string LimitText(rlim_t v) {
  return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
}

// Raises the soft RLIMIT_NOFILE to the hard limit, so that the task server's
// connection cap, not the descriptor limit, is what refuses a peer (and a log
// rotation still finds a descriptor). An unlimited hard limit is not a valid
// soft limit for descriptors: the kernel's ceiling fs.nr_open is used then.
OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit r;
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    r.status = Status::Error(Sprintf("getrlimit: %s", std::strerror(errno)));
    return r;
  }
  r.before = r.after = lim.rlim_cur;
  r.hard = lim.rlim_max;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    uint64_t nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    target = nr_open > 0 ? static_cast<rlim_t>(nr_open) : lim.rlim_cur;
  }
  if (target <= lim.rlim_cur) return r;
  struct rlimit raised = lim;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    r.status = Status::Error(Sprintf("setrlimit: %s", std::strerror(errno)));
    return r;
  }
  r.after = target;
  return r;
}

// Writes what RaiseOpenFileLimit did to `logger` (a failure as a warning).
void LogOpenFileLimit(fl::log::Logger& logger, const OpenFileLimit& r) {
  if (!r.status.ok()) {
    logger
        .Warn("cannot raise the open file limit from %s to %s: %s", LimitText(r.before),
              LimitText(r.hard), r.status)
        .IgnoreError();
    return;
  }
  logger.Info("open file limit: %s (was %s, hard limit %s)", LimitText(r.after),
              LimitText(r.before), LimitText(r.hard));
}

// ---- log set-up ----

// Log.LogSave as the log facility's backup count (0 keeps every backup).
// Counts beyond int keep every backup instead of wrapping to a small count
// that would prune backups the user asked to keep.
int BackupCount(int64_t log_save) {
  if (log_save > INT_MAX) return INT_MAX;
  if (log_save < 0) return 0;
  return static_cast<int>(log_save);
}

// ---- signals ----

int g_signal_pipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
  int saved = errno;
  char c = 1;
  // A full pipe means a signal is already pending; later ones change nothing.
  ssize_t n = write(g_signal_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

// Replaces the default action of SIGINT, SIGQUIT and SIGTERM for the rest of
// the process's life. Until this runs they keep their default action.
bool CatchTerminationSignals() {
  // The write end never blocks: once a byte is pending, later signals are
  // dropped by the handler (they change nothing).
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  if (fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

void WaitForTerminationSignal() {
  char c;
  while (read(g_signal_pipe[0], &c, 1) != 1) {
  }
}

// ---- roles ----

struct Roles {
  bool agent = false;   // agent side runs
  bool worker = false;  // a worker runs (worker-only or mixed)
};

// The running worker (never destroyed: transfer threads may outlive the
// drain wait and end with the process).
fl::mig_worker::Worker* g_worker = nullptr;

// Agent role start-up, steps in order. Exits the process on failure.
void StartAgentRole(fl::agent::Configure& cfg, const std::string& conf_path,
                    const OpenFileLimit& files, bool with_worker) {
  fl::log::SetLogBufferLength(kLogBufferLength);
  fl::log::SetLogWithBlocking(false);
  fl::log::SetAgentLogFormat(kAgentLineFormat);
  if (Status st = fl::log::InitAgentLog("agent", cfg.Log.LogLevel, cfg.Log.LogPath, false, "H",
                                        BackupCount(cfg.Log.LogSave));
      !st.ok()) {
    std::fputs(Sprintf("agent-master: err in log.Init():%s\n", st).c_str(), stdout);
    AbnormalExit();
  }
  LogOpenFileLimit(fl::log::AgentLogger(), files);
  if (Status st = fl::agent::StaticVarInit(cfg); !st.ok()) {
    std::fputs(Sprintf("agent static variable init err: %s\n", st).c_str(), stdout);
    AbnormalExit();
  }
  fl::common::TaskManager* tm = fl::common::DefaultTaskManager();
  tm->Start();

  // Background loops: dispatch, progress, then the configuration reload.
  // They run until the process ends (the generator's Stop ends the first
  // two at their next check).
  fl::agent::AgentGenerator* generator = fl::agent::DefaultAgentGenerator();
  std::thread([generator] { generator->TaskGeneratorLoop(); }).detach();
  std::thread([generator] { generator->TaskUpdateLoop(); }).detach();
  fl::agent::ReloadTargets targets;
  targets.get_flow_control = [tm] { return tm->GetFlowControl(); };
  targets.upload_flow_control = [tm](const fl::common::QuotaCfg& q) {
    return tm->UploadFlowControl(q);
  };
  // The in-process worker's byte budget follows Worker.MaxBandWidth. The
  // worker's objects are built after this returns; the first reload comes
  // much later, and a budget not yet built is simply not resized.
  if (with_worker) {
    targets.set_worker_total_quota = [](int64_t bytes) {
      if (fl::mig_worker::FlowControl* f = fl::mig_worker::DefaultFlowControl()) {
        f->setTotalQuota(bytes).IgnoreError();
      }
    };
    targets.set_worker_source_read_limit = [](int64_t bytes_per_second) {
      if (fl::mig_worker::SourceReadLimit* l = fl::mig_worker::DefaultSourceReadLimit()) {
        l->SetRate(bytes_per_second);
      }
    };
  }
  std::thread([&cfg, conf_path, targets] { cfg.AutoLoad(conf_path, targets); }).detach();

  fl::log::AgentLogger().Info("agent start success");

  if (Status st = fl::agent::StartTaskServer(cfg); !st.ok()) {
    std::fputs(Sprintf("start task serve failed: %s", st).c_str(), stdout);
    AbnormalExit();
  }
}

// Worker role start-up, steps in order. Exits the process on failure.
void StartWorkerRole(const fl::agent::Configure& agent_cfg, const OpenFileLimit& files,
                     bool log_files) {
  fl::mig_worker::Configure& cfg = fl::mig_worker::Cfg();
  cfg = fl::agent::AgentCfg2WorkerCfg(agent_cfg);
  if (Status st = cfg.CheckValid(); !st.ok()) {
    std::fputs(Sprintf("agent-worker: err in conf.Init():%s\n", st).c_str(), stdout);
    AbnormalExit();
  }
  fl::log::SetLogBufferLength(kLogBufferLength);
  fl::log::SetLogWithBlocking(false);
  if (Status st = fl::log::InitWorkerLog("worker", cfg.Server.LogLevel, cfg.Server.LogPath, false,
                                         "H", BackupCount(cfg.Server.LogSave));
      !st.ok()) {
    std::fputs(Sprintf("agent-worker: err in log.Init():%s\n", st).c_str(), stdout);
    AbnormalExit();
  }
  if (log_files) LogOpenFileLimit(fl::log::WorkerLogger(), files);
  fl::mig_worker::StaticVarInit(cfg);
  fl::Result<std::unique_ptr<fl::mig_worker::MigrationWorker>> worker =
      fl::mig_worker::NewMigrationWorker();
  if (!worker.ok()) {
    std::fputs(Sprintf("agent-worker init failed, %s\n", worker.status()).c_str(), stdout);
    AbnormalExit();
  }
  g_worker = worker->release();
  fl::log::WorkerLogger().Info("agent-worker start");
  std::thread([] { g_worker->Run(); }).detach();
}

void StopAgentSide() {
  // Signs off with the control plane and removes the slice files; a failed
  // sign-off is logged by Stop and keeps the files.
  if (fl::agent::AgentGenerator* g = fl::agent::DefaultAgentGenerator()) g->Stop().IgnoreError();
  if (fl::common::TaskManager* tm = fl::common::DefaultTaskManager()) tm->Stop();
  fl::log::AgentLogger().Info("agent shutdown success");
}

// The shutdown order after the first signal.
[[noreturn]] void Shutdown(const Roles& roles, int64_t shutdown_timeout_seconds) {
  if (roles.worker) {
    // Only the fetch loop stops; transfers already started keep running.
    if (g_worker != nullptr) g_worker->Stop();
  } else {
    StopAgentSide();
  }

  if (roles.worker) {
    // Bound the wait so its conversion to clock ticks cannot overflow: a
    // wrapped deadline would lie in the past and abandon running transfers.
    constexpr int64_t kMaxShutdownSeconds = int64_t{100} * 365 * 24 * 3600;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(std::min(shutdown_timeout_seconds, kMaxShutdownSeconds));
    fl::mig_worker::ConcurrencySlots* slots = fl::mig_worker::MaxConcurrencyCh();
    while (true) {
      if (std::chrono::steady_clock::now() >= deadline) {
        fl::log::WorkerLogger().Info("context time out done");
        break;
      }
      int64_t running = slots ? slots->Len() : 0;
      fl::log::WorkerLogger().Info("now mig_worker concurrency chan len is: %d, waiting...",
                                   running);
      if (running == 0) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    fl::log::WorkerLogger().Info("agent-worker shutdown success");
    if (roles.agent) StopAgentSide();
  }
  AbnormalExit();
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed must fail that one write
  // (EPIPE), never end the daemon. Set before any thread exists, so every
  // thread inherits it.
  ::signal(SIGPIPE, SIG_IGN);
  CommandLine cl;
  if (!ParseCommandLine(argc, argv, &cl)) {
    PrintUsage(argv[0]);
    return 2;
  }
  if (cl.help) {
    PrintUsage(argv[0]);
    return 0;
  }
  if (cl.version) {
    std::printf("ferrolane agent v%s from %s\n", fl::agent::kAgentVersion,
                fl::agent::kProductWebAddress);
    return 0;
  }

  if (cl.check) {
    // Nothing is started: one line per check, status 1 when one failed.
    std::vector<fl::agent::CheckResult> results = fl::agent::RunPreflight(cl.conf_dir, std::cout);
    return fl::agent::PreflightExitCode(results);
  }

  // Before anything opens descriptors in numbers; logged once the role's
  // log exists.
  const OpenFileLimit files = RaiseOpenFileLimit();

  const std::string conf_path = (std::filesystem::path(cl.conf_dir) / kConfFileName).string();
  fl::agent::Configure& cfg = fl::agent::Cfg();
  if (Status st = fl::agent::LoadConfigure(conf_path, &cfg); !st.ok()) {
    std::fputs(Sprintf("main():err in loadConfigure:%s\n", st).c_str(), stdout);
    AbnormalExit();
  }
  if (Status st = cfg.CheckValid(); !st.ok()) {
    std::fputs(Sprintf("main():err in check configure:%s\n", st).c_str(), stdout);
    AbnormalExit();
  }
  SetMaxProcs(cfg.Agent.MaxCpus);

  Roles roles;
  roles.agent = cfg.Agent.Type == "agent";
  roles.worker = cfg.Agent.Type == "worker" || cfg.Agent.MixWoker;
  // A worker whose transfer key cannot be used would fail every transfer
  // with encrypted keys (all of them, as the control plane sends them):
  // refuse to start instead, before either role contacts anyone.
  if (roles.worker) {
    if (Status st = fl::mig_worker::CheckTransferKeyFile(cfg.Worker.RsaPrivateKeyFile); !st.ok()) {
      std::fputs(Sprintf("main():err in worker transfer key:%s\n", st).c_str(), stdout);
      AbnormalExit();
    }
  }
  // Metrics are served before the roles start so that every event counts.
  {
    fl::Result<std::string> listen = fl::agent::MetricsListenAddress(cfg);
    Status st = listen.ok() ? fl::metrics::Serve(*listen) : listen.status();
    if (!st.ok()) {
      std::fputs(Sprintf("main():err in metrics endpoint:%s\n", st).c_str(), stdout);
      AbnormalExit();
    }
  }
  if (roles.agent) StartAgentRole(cfg, conf_path, files, roles.worker);
  if (roles.worker) StartWorkerRole(cfg, files, /*log_files=*/!roles.agent);

  if (!CatchTerminationSignals()) {
    std::fputs("cannot install the termination signal handlers\n", stdout);
    AbnormalExit();
  }
  std::fflush(stdout);
  WaitForTerminationSignal();
  Shutdown(roles, fl::mig_worker::Cfg().Worker.ShutdownTimeout);
}
