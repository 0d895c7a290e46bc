/*
 * Loads the agent's configuration, checks and completes it at start, re-reads parts of it while
 * the process runs, and derives the worker's record from it. One binding template ties key names
 * to fields, for the file reader and the key recorder alike. The expected order is load, then
 * CheckValid once, then use, as the check fills in defaults and turns FlowControl.BandWidth from
 * megabits into bytes in place. A reload reads into a separate record that skips that check, so
 * the reload methods convert for themselves before they call ReloadTargets. They hand on only
 * quotas and worker limits.
 */
#include "agent/configure.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/config_keys.h"
#include "agent/product.h"
#include "common/metrics.h"
#include "log/log.h"
#include "utils/ini.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

// Binds every key of the file to its field of `c`. A template so that the
// key list can also be read (BoundConfigKeys); every key here needs its row
// in config_keys.cc.
template <class Schema>
void BindSchema(Configure* c, Schema* s) {
  s->BindString("Account", "AccessKeyId", &c->Account.AccessKeyId);
  s->BindString("Account", "SecretAccessKey", &c->Account.SecretAccessKey);

  s->BindString("Log", "LogPath", &c->Log.LogPath);
  s->BindString("Log", "LogLevel", &c->Log.LogLevel);
  s->BindInt64("Log", "LogSave", &c->Log.LogSave);

  s->BindString("Server", "Host", &c->Server.Host);
  s->BindString("Server", "Path", &c->Server.Path);

  AgentCfg& a = c->Agent;
  s->BindString("Agent", "Type", &a.Type);
  // The key list spells the key this way too, and a file has to use the same spelling to set it.
  s->BindBool("Agent", "MixWoker", &a.MixWoker);
  s->BindInt64("Agent", "MaxCpus", &a.MaxCpus);
  s->BindInt64("Agent", "RPCServerListenPort", &a.RPCServerListenPort);
  s->BindInt64("Agent", "RequestTaskInterval", &a.RequestTaskInterval);
  s->BindInt64("Agent", "UpdateTaskInterval", &a.UpdateTaskInterval);
  s->BindInt64("Agent", "DispatchConcurrency", &a.DispatchConcurrency);
  s->BindStringList("Agent", "MigrationTaskList", &a.MigrationTaskList);
  s->BindInt64("Agent", "LocalBufferTaskSize", &a.LocalBufferTaskSize);
  s->BindInt64("Agent", "OnlineTaskMaxNum", &a.OnlineTaskMaxNum);
  s->BindInt64("Agent", "TaskExpireTime", &a.TaskExpireTime);
  s->BindInt32("Agent", "DispatchMaxRetryTimes", &a.DispatchMaxRetryTimes);
  s->BindString("Agent", "SecurityToken", &a.SecurityToken);
  s->BindString("Agent", "DataPath", &a.DataPath);
  s->BindString("Agent", "SrcInternalEndpoint", &a.SrcInternalEndpoint);
  s->BindString("Agent", "DstInternalEndpoint", &a.DstInternalEndpoint);
  s->BindInt64("Agent", "ConfAutoLoadInterval", &a.ConfAutoLoadInterval);
  s->BindString("Agent", "MetricsListen", &a.MetricsListen);
  // No Bind call passes a default, so the 64 here and the 4 on the next line that the key list
  // gives for absent keys come from the record's initial values, not from this function.
  s->BindInt64("Agent", "FailedLedgerMaxMB", &a.FailedLedgerMaxMB);
  s->BindInt64("Agent", "FailedLedgerBackups", &a.FailedLedgerBackups);

  WorkerCfg& w = c->Worker;
  s->BindString("Worker", "AgentServer", &w.AgentServer);
  s->BindInt32("Worker", "HttpConnectTimeout", &w.HttpConnectTimeout);
  s->BindInt64("Worker", "ShutdownTimeout", &w.ShutdownTimeout);
  s->BindInt64("Worker", "RenewTaskInterval", &w.RenewTaskInterval);
  s->BindInt64("Worker", "RPCRequestInterval", &w.RPCRequestInterval);
  s->BindInt64("Worker", "RPCFreeRequestInterval", &w.RPCFreeRequestInterval);
  s->BindInt64("Worker", "MaxConcurrency", &w.MaxConcurrency);
  s->BindInt64("Worker", "MaxBandWidth", &w.MaxBandWidth);
  s->BindInt64("Worker", "RPCRequestMaxTasks", &w.RPCRequestMaxTasks);
  s->BindInt64("Worker", "MigrateMaxRetryTimes", &w.MigrateMaxRetryTimes);
  s->BindInt64("Worker", "MultiMaxConcurrency", &w.MultiMaxConcurrency);
  s->BindInt64("Worker", "BlockSize", &w.BlockSize);
  s->BindString("Worker", "RsaPrivateKeyFile", &w.RsaPrivateKeyFile);
  s->BindString("Worker", "MetricsListen", &w.MetricsListen);
  s->BindInt64("Worker", "SourceReadLimit", &w.SourceReadLimit);

  // These three are atomics, which selects the other BindInt64 overload. BandWidth is loaded in
  // Mbit/s, as the file writes it; CheckValid converts it later.
  s->BindInt64("FlowControl", "Qps", &c->FlowControl.Qps);
  s->BindInt64("FlowControl", "BandWidth", &c->FlowControl.BandWidth);
  s->BindInt64("FlowControl", "FlowControlInterval", &c->FlowControl.FlowControlInterval);
}

// Lowers a leading capital so that the text reads on after a prefix: "No such file or directory"
// becomes "no such file or directory".
std::string OsErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A CheckValid failure: the text the system has always used, then what
// failed.
Status ConfCheckFailed(const std::string& what) {
  // The Agent.Type row of the key list quotes this prefix, so both have to change together.
  return Status::Error("conf check faild: " + what);
}

// A read that set nothing is an empty configuration, not one of defaults.
Status RequireSettings(size_t settings, std::string_view file_name) {
  // Without this, a file with no settings would load successfully and overwrite the caller's
  // record with initial values.
  if (settings > 0) return Status::OK();
  return Status::Error(Sprintf("%s is empty (no settings)", file_name));
}

// The port of a metrics::ListenAddress result ("host:port").
int64_t PortOf(const std::string& listen) {
  // Starts after the last colon, so colons inside an IPv6 host do not matter; "host:9100" gives
  // 9100. With no colon, npos + 1 wraps to 0 and the whole text is parsed. Empty text gives 0.
  return std::strtoll(listen.c_str() + listen.rfind(':') + 1, nullptr, 10);
}

// A task-server host that is surely this machine, so that a port of its
// is taken on this machine too.
bool IsThisHost(const std::string& host) {
  // rfind with position 0 can match only at the start, so this is a prefix test for the whole 127
  // block. Names are not resolved: this machine's own network name gives false.
  return host.empty() || host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" ||
         host == "[::1]" || host == "0.0.0.0";
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string s = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ", ";
    s += Quote(list[i]);
  }
  return s + "}";
}

}  // namespace

// Each value is loaded on its own, so a line printed during a reload may mix old and new quotas.
// BandWidth is in Mbit/s in a freshly loaded record and in bytes/s after CheckValid.
std::string FlowControlCfg::GoString() const {
  return Sprintf("agent.FlowControlCfg{Qps:%d, BandWidth:%d, FlowControlInterval:%d}", Qps.load(),
                 BandWidth.load(), FlowControlInterval.load());
}

Status LoadConfigureText(std::string_view text, std::string_view file_name, Configure* out) {
  // Read into a scratch record so a failed read leaves *out as it was.
  Configure fresh;
  // The schema is filled with pointers into `fresh`, so `fresh` has to exist first and stay in
  // place until the read is done.
  IniSchema schema;
  BindSchema(&fresh, &schema);
  size_t settings = 0;
  FL_RETURN_IF_ERROR(ReadIniText(text, file_name, schema, &settings));
  FL_RETURN_IF_ERROR(RequireSettings(settings, file_name));
  *out = fresh;
  return Status::OK();
}

// Takes the same steps as LoadConfigureText with a file as the source, and likewise changes *out
// only on success. The values are as the file writes them; CheckValid's defaults and conversions
// are not applied.
Status LoadConfigure(const std::string& path, Configure* out) {
  Configure fresh;
  IniSchema schema;
  BindSchema(&fresh, &schema);
  size_t settings = 0;
  FL_RETURN_IF_ERROR(ReadIniFile(path, schema, &settings));
  FL_RETURN_IF_ERROR(RequireSettings(settings, path));
  *out = fresh;
  return Status::OK();
}

// Runs the real binding against a recorder, so the list cannot drift from what a load binds. The
// binding needs a mutable record, hence the copy; the entries own their text and outlive it.
std::vector<BoundConfigKey> BoundConfigKeys(const Configure& c) {
  Configure copy = c;
  ConfigKeyRecorder recorder;
  BindSchema(&copy, &recorder);
  return recorder.Take();
}

// C++ guarantees that the record is built once, even when several threads make the first call
// together. It is never deleted, so code still running while the process exits can go on using it.
Configure& Cfg() {
  static Configure* const kCfg = new Configure();
  return *kCfg;
}

// Any type other than "agent" selects the worker's key, so a worker inside an agent process shares
// the agent's endpoint. An empty address means no endpoint. An error keeps its code and gains the
// key's name, which the address parser is not given.
Result<std::string> MetricsListenAddress(const Configure& cfg) {
  const bool agent = cfg.Agent.Type == "agent";
  const std::string& wanted = agent ? cfg.Agent.MetricsListen : cfg.Worker.MetricsListen;
  Result<std::string> listen = metrics::ListenAddress(wanted);
  if (!listen.ok()) {
    return Status::Error(
        listen.status().error_code(),
        Sprintf("%s: %s", agent ? "Agent.MetricsListen" : "Worker.MetricsListen", listen.status()));
  }
  return listen;
}

// Stops at the first failure, with hints on `out` and the reason in the status; edits made before
// that remain. Call it once per loaded record: a second run would take the converted BandWidth for
// megabits again, so 8 would become 1048576 and then be multiplied by 131072 once more.
Status Configure::CheckValid(std::ostream& out) {
  // 1-2: directories; the data directory only matters where slices are
  // downloaded.
  if (Status st = mig_worker::EnsureDirectory(Log.LogPath, "\"LogPath\" not correct, error: %s\n",
                                              "\"LogPath\" not exit, create failed: %s\n", out);
      !st.ok()) {
    // Flushed before returning, so the hints are not left in a buffer if the caller ends the
    // process.
    out.flush();
    return ConfCheckFailed(
        Sprintf("Log.LogPath %q is not a usable directory: %s", Log.LogPath, st));
  }
  if (Agent.Type == "agent") {
    if (Status st =
            mig_worker::EnsureDirectory(Agent.DataPath, "\"DataPath\" not correct, error: %s\n",
                                        "\"DataPath\" not exit, create failed: %s\n", out);
        !st.ok()) {
      out.flush();
      return ConfCheckFailed(
          Sprintf("Agent.DataPath %q is not a usable directory: %s", Agent.DataPath, st));
    }
  }
  // 3: control-plane endpoint.
  if (Server.Host.empty()) Server.Host = kDefaultControlPlaneHost;
  if (Server.Path.empty()) Server.Path = kDefaultControlPlanePath;
  // 4: role, matched exactly.
  if (Agent.Type != "agent" && Agent.Type != "worker") {
    out << Sprintf("agent.type %s not valid, it's mast be agent or worker.\n", Agent.Type);
    out.flush();
    return ConfCheckFailed(Sprintf("Agent.Type must be agent or worker, got %q", Agent.Type));
  }
  // 5: a valid level text stays as written.
  if (!mig_worker::IsKnownLogLevel(Log.LogLevel)) {
    Log.LogLevel = "INFO";
    out << "\"LogLevel\" not corrent, set INFO default.\n";
  }
  // 6
  if (Agent.MaxCpus < 2) {
    // A value of 1 or an absent key becomes 8, while 2 is kept. The correction reaches the
    // worker's record only if this check runs before AgentCfg2WorkerCfg.
    Agent.MaxCpus = 8;
    out << "\"MaxCpus\" must granter than 1, set 8 default.\n";
  }
  // 7: an absent MigrationTaskList is already the empty list.
  // 8: Mbit/s to bytes/s. A value whose byte count does not fit would wrap
  // to a negative quota, so it is refused.
  int64_t bytes = 0;
  // At 131072 bytes per megabit, 100 Mbit/s becomes 13107200 bytes/s. The result goes to a local
  // first, so on failure the record still holds megabits for the message.
  if (!mig_worker::MegabitsToBytes(FlowControl.BandWidth.load(), &bytes)) {
    out.flush();
    return ConfCheckFailed(
        Sprintf("FlowControl.BandWidth %d Mbit/s is out of range", FlowControl.BandWidth.load()));
  }
  FlowControl.BandWidth.store(bytes);
  out.flush();
  // The shared token guards the task server: both roles use it.
  if (Agent.SecurityToken.size() < kMinSecurityTokenLength) {
    // The message gives the length and leaves the token itself out, since error texts tend to end
    // up in logs.
    return ConfCheckFailed(Sprintf("Agent.SecurityToken must be at least %d characters, got %d",
                                   kMinSecurityTokenLength, Agent.SecurityToken.size()));
  }
  // The metrics endpoint must parse, and must not take the task server's
  // port: the endpoint is bound first, so the task server would then fail
  // to listen (a worker's endpoint clashes where its task server runs on the
  // same machine).
  Result<std::string> metrics = MetricsListenAddress(*this);
  if (!metrics.ok()) return ConfCheckFailed(metrics.status().ToString());
  const bool agent = Agent.Type == "agent";
  // Port 0 is let through because it asks the system for a free port. With RPCServerListenPort
  // 9100, an agent with metrics on 9100 is refused whatever the host part; a worker is refused
  // only if AgentServer is this machine, as a port in use on another machine is no clash here.
  if (!metrics->empty() && PortOf(*metrics) != 0 && PortOf(*metrics) == Agent.RPCServerListenPort &&
      (agent || IsThisHost(Worker.AgentServer))) {
    return ConfCheckFailed(Sprintf(
        "%s %q takes port %d, the task server's port (Agent.RPCServerListenPort)%s",
        agent ? "Agent.MetricsListen" : "Worker.MetricsListen",
        agent ? Agent.MetricsListen : Worker.MetricsListen, Agent.RPCServerListenPort,
        agent ? ""
              : Sprintf(" on %s", Worker.AgentServer.empty() ? "this host" : Worker.AgentServer)));
  }
  return Status::OK();
}

// Runs on the calling thread until stopped. With an interval of 30 the passes start about 60, 90
// and 120 seconds after the call, plus the time the passes take. The interval is read once, so a
// new one in the file waits for a restart.
void Configure::AutoLoad(const std::string& path, const ReloadTargets& targets, Clock* clock,
                         std::stop_token stop) {
  if (Agent.ConfAutoLoadInterval <= 0) {
    log::AgentLogger().Info("configure auto load interval less equal than 0, not auto reload conf");
    return;
  }
  // Sleeps `d`; false when the loop is to end.
  auto pause = [&](std::chrono::milliseconds d) {
    // Tested on both sides of the sleep: before, to start no wait after a stop, and after, to skip
    // one more reload. The clock is not given the token, so the loop ends only once SleepFor
    // returns.
    if (stop.stop_requested()) return false;
    clock->SleepFor(d);
    return !stop.stop_requested();
  };
  // Bound the interval so its conversion to milliseconds cannot overflow.
  constexpr int64_t kMaxIntervalSeconds = int64_t{100} * 365 * 24 * 3600;
  // The cap is 3153600000 seconds, beyond 32 bits, hence the int64_t at the head of the product;
  // times 1000 it still fits 64 bits.
  const int64_t interval = std::min(Agent.ConfAutoLoadInterval, kMaxIntervalSeconds);
  if (!pause(std::chrono::seconds(60))) return;
  for (;;) {
    // A failed pass is logged inside and does not end the loop; the next interval brings another
    // try.
    ReloadOnce(path, targets);
    if (!pause(std::chrono::seconds(interval))) return;
  }
}

// Catches exceptions here because AutoLoad has no handler, and one that escapes a thread's
// function ends the process. A file that is missing, unreadable or empty leaves the running values
// alone.
void Configure::ReloadOnce(const std::string& path, const ReloadTargets& targets) {
  try {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      std::string err = Sprintf("stat %s: %s", path, OsErrorText(errno));
      log::AgentLogger().Error("stat conf file: %s err: %s", path, err).IgnoreError();
      return;
    }
    Configure fresh;
    // `fresh` does not go through CheckValid, so its bandwidths are still in megabits and its
    // defaults are not filled in.
    Status read = LoadConfigure(path, &fresh);
    if (!read.ok()) {
      log::AgentLogger().Error("load flow control configure err: %s", read).IgnoreError();
      return;
    }
    // The role comes from the running record, not from `fresh`, so a changed Agent.Type or
    // MixWoker has no effect on a reload. An agent with MixWoker takes both calls.
    if (Agent.Type == "agent") loadFlowControl(fresh, targets);
    if (Agent.Type == "worker" || Agent.MixWoker) loadClientFlowControl(fresh, targets);
  } catch (const std::exception& e) {
    log::AgentLogger().Error("conf load painc happened: %s", e.what()).IgnoreError();
  } catch (...) {
    log::AgentLogger().Error("conf load painc happened: %s", "unknown exception").IgnoreError();
  }
}

// Brings new quotas to the task manager through the two callbacks. A file with Qps 100, BandWidth
// 80 and interval 1 becomes {100, 10485760, 1}.
void Configure::loadFlowControl(const Configure& fresh, const ReloadTargets& targets) {
  // No task manager runs in this process: nothing to apply.
  if (!targets.get_flow_control || !targets.upload_flow_control) return;
  const int64_t qps = fresh.FlowControl.Qps.load();
  const int64_t mbps = fresh.FlowControl.BandWidth.load();
  const int64_t interval = fresh.FlowControl.FlowControlInterval.load();
  int64_t bytes = 0;
  // All or nothing: a zero in one value, or a bandwidth too large to convert, leaves all three
  // quotas as they were. The warning shows the file's figures, in Mbit/s.
  if (qps == 0 || mbps == 0 || interval == 0 || !mig_worker::MegabitsToBytes(mbps, &bytes)) {
    log::AgentLogger()
        .Warn("flow control configure not valid: %#v", fresh.FlowControl)
        .IgnoreError();
    return;
  }
  const common::QuotaCfg next{qps, bytes, interval};
  // The manager's answer is the reference, not this record. If an upload fails and the manager
  // still reports the old quota, the next pass sees a difference and tries again.
  const common::QuotaCfg current = targets.get_flow_control();
  if (current == next) {
    log::AgentLogger().Trace("task manager flow control configure not changed, now is: %#v",
                             current);
    return;
  }
  FlowControl.Qps.store(qps);
  FlowControl.BandWidth.store(bytes);
  FlowControl.FlowControlInterval.store(interval);
  Status st = targets.upload_flow_control(next);
  if (!st.ok()) {
    log::AgentLogger()
        .Error("upload task manager flow control configure err: %s", st)
        .IgnoreError();
    return;
  }
  log::AgentLogger().Trace("upload task manager flow control configure success, new configure: %#v",
                           next);
}

// The two limits treat 0 differently: a source limit of 0 is passed on and lifts the cap, while a
// bandwidth of 0 is ignored and the budget in force stays. Both callbacks get bytes.
void Configure::loadClientFlowControl(const Configure& fresh, const ReloadTargets& targets) {
  if (targets.set_worker_source_read_limit) {
    int64_t rate = 0;
    // Negative values mean no cap too, so they are raised to 0 first. A value of 8 gives 1048576
    // bytes/s; one too large to convert skips the callback and keeps the limit in use.
    if (mig_worker::MegabitsToBytes(std::max<int64_t>(fresh.Worker.SourceReadLimit, 0), &rate)) {
      targets.set_worker_source_read_limit(rate);
    }
  }
  // No worker budget in this process: nothing to apply.
  if (!targets.set_worker_total_quota) return;
  int64_t bytes = 0;
  if (fresh.Worker.MaxBandWidth <= 0 ||
      !mig_worker::MegabitsToBytes(fresh.Worker.MaxBandWidth, &bytes)) {
    return;
  }
  targets.set_worker_total_quota(bytes);
}

// Joins three formats into one line in the style of Go's %#v. Placeholders and arguments pair up
// by position, so a field added to a format needs its value at the same place. The secret key and
// the token pass through MaskSecret; a new secret field needs the same.
std::string Configure::GoString() const {
  const AgentCfg& a = Agent;
  const WorkerCfg& w = Worker;
  return Sprintf(
             "agent.Configure{Account:agent.AccountCfg{AccessKeyId:%q, SecretAccessKey:%q}, "
             "Log:agent.LogCfg{LogPath:%q, LogLevel:%q, LogSave:%d}, "
             "Server:agent.ServerCfg{Host:%q, Path:%q}, ",
             Account.AccessKeyId, mig_worker::MaskSecret(Account.SecretAccessKey), Log.LogPath,
             Log.LogLevel, Log.LogSave, Server.Host, Server.Path) +
         Sprintf(
             "Agent:agent.AgentCfg{Type:%q, MixWoker:%t, MaxCpus:%d, RPCServerListenPort:%d, "
             "RequestTaskInterval:%d, UpdateTaskInterval:%d, DispatchConcurrency:%d, "
             "MigrationTaskList:%s, LocalBufferTaskSize:%d, OnlineTaskMaxNum:%d, "
             "TaskExpireTime:%d, DispatchMaxRetryTimes:%d, SecurityToken:%q, DataPath:%q, "
             "SrcInternalEndpoint:%q, DstInternalEndpoint:%q, ConfAutoLoadInterval:%d}, ",
             a.Type, a.MixWoker, a.MaxCpus, a.RPCServerListenPort, a.RequestTaskInterval,
             a.UpdateTaskInterval, a.DispatchConcurrency, QuoteList(a.MigrationTaskList),
             a.LocalBufferTaskSize, a.OnlineTaskMaxNum, a.TaskExpireTime, a.DispatchMaxRetryTimes,
             mig_worker::MaskSecret(a.SecurityToken), a.DataPath, a.SrcInternalEndpoint,
             a.DstInternalEndpoint, a.ConfAutoLoadInterval) +
         Sprintf(
             "Worker:agent.WorkerCfg{AgentServer:%q, HttpConnectTimeout:%d, ShutdownTimeout:%d, "
             "RenewTaskInterval:%d, RPCRequestInterval:%d, RPCFreeRequestInterval:%d, "
             "MaxConcurrency:%d, MaxBandWidth:%d, RPCRequestMaxTasks:%d, "
             "MigrateMaxRetryTimes:%d, MultiMaxConcurrency:%d, BlockSize:%d, "
             "RsaPrivateKeyFile:%q}, FlowControl:%s}",
             w.AgentServer, w.HttpConnectTimeout, w.ShutdownTimeout, w.RenewTaskInterval,
             w.RPCRequestInterval, w.RPCFreeRequestInterval, w.MaxConcurrency, w.MaxBandWidth,
             w.RPCRequestMaxTasks, w.MigrateMaxRetryTimes, w.MultiMaxConcurrency, w.BlockSize,
             w.RsaPrivateKeyFile, FlowControl.GoString());
}

// Copies values without converting units, and later changes to `cfg` do not reach the result. Call
// it after CheckValid, so that LogLevel and MaxCpus are final.
mig_worker::Configure AgentCfg2WorkerCfg(const Configure& cfg) {
  mig_worker::Configure w;
  w.Server.LogPath = cfg.Log.LogPath;
  w.Server.LogLevel = cfg.Log.LogLevel;
  w.Server.LogSave = cfg.Log.LogSave;
  w.Server.MaxCpus = cfg.Agent.MaxCpus;
  w.Http.ConnectTimeout = cfg.Worker.HttpConnectTimeout;
  // The host is from the Worker section and the port from the Agent section: "taskhost" and 8001
  // give "taskhost:8001". The agent listens on that same port key.
  w.Worker.MigrationServer =
      Sprintf("%s:%d", cfg.Worker.AgentServer, cfg.Agent.RPCServerListenPort);
  w.Worker.ShutdownTimeout = cfg.Worker.ShutdownTimeout;
  // In milliseconds, while the TaskExpireTime copied below is in seconds: an expiry of 600 with an
  // interval of 200000 leaves room for about three renewals per lease.
  w.Worker.RenewTaskInterval = cfg.Worker.RenewTaskInterval;
  w.Worker.RPCRequestInterval = cfg.Worker.RPCRequestInterval;
  w.Worker.RPCFreeRequestInterval = cfg.Worker.RPCFreeRequestInterval;
  w.Worker.MaxConcurrency = cfg.Worker.MaxConcurrency;
  // Still in megabits, as is SourceReadLimit on the next line; the reload callbacks take bytes
  // instead.
  w.Worker.MaxBandWidth = cfg.Worker.MaxBandWidth;
  w.Worker.SourceReadLimit = cfg.Worker.SourceReadLimit;
  w.Worker.MaxTasks = cfg.Worker.RPCRequestMaxTasks;
  // Limits attempts within one lease. Agent.DispatchMaxRetryTimes, which counts re-queues, is a
  // separate limit and is not copied.
  w.Worker.MaxRetry = cfg.Worker.MigrateMaxRetryTimes;
  // The Worker section has no token key, so a worker's file must carry the agent's text under
  // Agent.SecurityToken.
  w.Worker.SecurityToken = cfg.Agent.SecurityToken;
  w.Worker.RsaPrivateKeyFile = cfg.Worker.RsaPrivateKeyFile;
  w.Worker.TaskExpireTime = cfg.Agent.TaskExpireTime;
  w.Migration.MultiMaxConcurrency = cfg.Worker.MultiMaxConcurrency;
  w.Migration.BlockSize = cfg.Worker.BlockSize;
  return w;
}

}  // namespace fl::agent
