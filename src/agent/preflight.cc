/*
 * Runs the start-up checks in sequence, printing each verdict as it is reached and collecting it
 * for the caller. RunPreflight loads and validates the configuration first and returns early if
 * that fails, since the later checks depend on its values. After that a failed check does not stop
 * the run, so one pass shows the remaining problems too. The role decides which checks apply: an
 * agent probes its data directory, control plane and listen port, a worker its transfer key and
 * memory, and a worker without the agent role also the remote task server. Sockets and probe files
 * are released before each check ends.
 */
#include "agent/preflight.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent_client.h"
#include "agent/configure.h"
#include "common/errors.h"
#include "mig_worker/configure.h"
#include "mig_worker/credentials.h"
#include "mig_worker/data_source.h"
#include "mig_worker/process_globals.h"
#include "qmx/core/retry.h"
#include "qmx/http/http.h"
#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

// Prints and stores verdicts for one run. It holds a reference to the stream, which must outlive
// it, and Take moves the results out, so it is called once, on return.
class Checks {
 public:
  explicit Checks(std::ostream& out) : out_(out) {}
  void Add(CheckLevel level, std::string name, std::string detail) {
    // Indexed by the numeric value of CheckLevel, so the labels must stay in the order of its
    // enumerators.
    static constexpr const char* kLabel[] = {"ok  ", "warn", "fail"};
    out_ << kLabel[static_cast<int>(level)] << "  " << name << ": " << detail << "\n";
    // Flushed for each line, so that finished checks are visible while a later one waits on the
    // network.
    out_.flush();
    // The strings are moved only after they have been printed; moving them earlier would print
    // empty text.
    results_.push_back({level, std::move(name), std::move(detail)});
  }
  std::vector<CheckResult> Take() { return std::move(results_); }

 private:
  std::ostream& out_;
  std::vector<CheckResult> results_;
};

// Writes and removes a probe file in `dir`; "" or why not.
std::string ProbeWritable(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return "not a directory";
  // mkstemp replaces the six X characters in place and creates a file that did not exist before,
  // so the probe cannot overwrite anything in the directory.
  std::string probe = (std::filesystem::path(dir) / ".ferrolane-preflight-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  // A byte is written as well, because creating a file can succeed on a full disk where storing
  // data does not.
  bool wrote = ::write(fd, "x", 1) == 1;
  // Saved before close and unlink, either of which may change errno.
  int saved = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return wrote ? "" : std::strerror(saved);
}

void CheckDirectory(Checks& checks, const std::string& name, const std::string& dir) {
  std::string why = ProbeWritable(dir);
  if (why.empty()) {
    checks.Add(CheckLevel::kOk, name, dir + " is writable");
  } else {
    checks.Add(CheckLevel::kFail, name, dir + " is not writable: " + why);
  }
}

// Total and available memory from /proc/meminfo, in bytes.
std::pair<uint64_t, uint64_t> HostMemory() {
  // If the file cannot be opened the loop does not run and both values stay 0, which
  // CheckWorkerMemory takes as unknown. The entries are in units of 1024 bytes.
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0, total = 0, available = 0;
  std::string unit;
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
  }
  return {total, available};
}

// Rounds down: 1572864 bytes, one and a half MiB, print as "1 MiB".
std::string Mib(uint64_t bytes) { return Sprintf("%d MiB", static_cast<int64_t>(bytes >> 20)); }

// Proves the account's keys and the control plane's path with one signed
// call that changes nothing there: a task listing without a token. Any
// answer the control plane sends (a status it knows, "token expired"
// included) passes; a refusal of the keys, a missing path or an answer that
// is no control-plane answer fails.
void CheckSignedCall(Checks& checks, const Configure& cfg, const PreflightOptions& options) {
  const std::string where = cfg.Server.Host + cfg.Server.Path;
  AgentClientOptions o;
  o.path = cfg.Server.Path;
  o.retry = qmx::NewBackOffRetryPolicy(0, 0, 0);  // one attempt: a verdict, not a wait
  // The core counts whole seconds; less than one would mean no limit.
  o.timeout_in_millis = std::max<int64_t>(1000, options.network_timeout.count());
  Result<std::shared_ptr<AgentClient>> client = NewClientWithConfig(
      cfg.Account.AccessKeyId, cfg.Account.SecretAccessKey, cfg.Server.Host, false, o);
  if (!client.ok()) {
    checks.Add(CheckLevel::kFail, "control plane",
               "requests cannot be signed: " + client.status().ToString() +
                   " (Account.AccessKeyId, Account.SecretAccessKey)");
    return;
  }
  // The empty token is deliberate: the request is signed with the account's keys but names no
  // agent session, so a "token expired" answer still proves that the keys were accepted.
  Result<AgentListTaskResBody> listed = (*client)->agentListTask("");
  if (listed.ok()) {
    const auto& names = common::AgentStatusMap();
    auto name = names.find(listed->StatusCode);
    // A reply that decodes is not enough, since another service at that address might also return
    // one. The status must be listed in AgentStatusMap.
    if (name == names.end()) {
      checks.Add(CheckLevel::kFail, "control plane",
                 Sprintf("%s answered a signed task listing with statusCode %d, which no control "
                         "plane sends; check Server.Host and Server.Path",
                         where, listed->StatusCode));
    } else {
      checks.Add(CheckLevel::kOk, "control plane",
                 Sprintf("%s accepted the account's keys (a signed task listing answered %s)",
                         where, name->second));
    }
    return;
  }
  const Status& st = listed.status();
  std::string why;
  // The order of these branches matters, as the first match chooses the advice. A RequestExpired
  // code that arrives with HTTP 403 must point to the clock; tested after the 401 and 403 branch,
  // it would blame the keys.
  if (st.IsServiceError() && st.code() == "RequestExpired") {
    why = Sprintf("%s refused the signature as expired: %s; synchronise this host's clock", where,
                  st);
  } else if (st.IsServiceError() &&
             (st.code() == "SignatureDoesNotMatch" || st.code() == "InvalidAccessKeyId" ||
              st.http_status() == 401 || st.http_status() == 403)) {
    why = Sprintf(
        "%s refused the account's keys (HTTP %d): %s; check Account.AccessKeyId and "
        "Account.SecretAccessKey",
        where, st.http_status(), st);
  } else if (st.IsServiceError() && st.http_status() == 404) {
    why = Sprintf(
        "%s answered HTTP 404: no control plane at this path; check Server.Path and "
        "Server.Host",
        where);
  } else if (st.IsServiceError()) {
    why =
        Sprintf("%s answered a signed task listing with HTTP %d: %s", where, st.http_status(), st);
  } else if (st.IsClientError()) {
    // Client errors are worded as a connection problem; whatever is neither a service nor a client
    // error falls to the last branch, as an answer that could not be understood.
    why = Sprintf("%s is not reachable: %s", where, st);
  } else {
    why = Sprintf("%s did not answer a signed task listing as a control plane: %s", where, st);
  }
  checks.Add(CheckLevel::kFail, "control plane", why);
}

void CheckControlPlane(Checks& checks, const Configure& cfg, const PreflightOptions& options) {
  qmx::http::ClientOptions o;
  // A fresh connection without redirects makes the reply, and so its Date header, come from the
  // configured endpoint and not from a host it points to.
  o.reuse_connections = false;
  o.follow_redirects = false;
  o.limits.connect_timeout = options.network_timeout;
  o.overall_timeout = options.network_timeout;
  qmx::http::Client client(o);
  qmx::http::Request req;
  req.SetEndpoint(cfg.Server.Host);
  req.SetUri(cfg.Server.Path.empty() ? "/" : cfg.Server.Path);
  req.SetMethod("GET");
  const std::string where = req.Endpoint();
  // An unsigned request first: whether the host answers at all, and its
  // clock (the Date header), which a refused signature may be due to.
  Result<qmx::http::Response> res = client.Execute(req);
  // Without an answer there is neither a clock to compare nor a point in trying the keys, so one
  // failure is reported and the other two checks are skipped. The HTTP status of an answer is not
  // looked at here.
  if (!res.ok()) {
    checks.Add(CheckLevel::kFail, "control plane",
               where + " is not reachable: " + res.status().ToString());
    return;
  }
  // Copied out before the body is closed and the signed call is made, since the clock check below
  // needs it.
  const std::string date = res->GetHeader("Date");
  res->Body()->Close();
  CheckSignedCall(checks, cfg, options);

  const int64_t now = options.now ? options.now() : qmx::util::NowUTCSeconds();
  Result<int64_t> theirs = mig_worker::ParseRfc1123Gmt(date);
  if (!theirs.ok()) {
    // A warning only, because the signed call has already given its own verdict on the signature.
    checks.Add(CheckLevel::kWarn, "clock",
               "the control plane sent no usable Date header; clock skew not checked");
    return;
  }
  // Positive when this host is ahead. With now at 1000 and the control plane at 1061, skew is -61,
  // so the text says 61 s behind and the result is a warning. Both limits are exclusive: exactly
  // 60 s is fine, and 1800 s still only warns.
  const int64_t skew = now - *theirs;
  const int64_t abs_skew = skew < 0 ? -skew : skew;
  std::string detail = Sprintf("this host is %d s %s the control plane", abs_skew,
                               skew >= 0 ? "ahead of" : "behind");
  if (abs_skew > kSignatureWindowSeconds) {
    checks.Add(CheckLevel::kFail, "clock",
               detail + Sprintf("; signed requests are refused beyond %d s: synchronise the clock",
                                kSignatureWindowSeconds));
  } else if (abs_skew > kClockSkewWarnSeconds) {
    checks.Add(CheckLevel::kWarn, "clock", detail + "; consider synchronising the clock");
  } else {
    checks.Add(CheckLevel::kOk, "clock", detail);
  }
}

void CheckListenPort(Checks& checks, int64_t port) {
  // Tested before the cast to 16 bits below, which would turn 65537 into port 1 and check the
  // wrong one.
  if (port <= 0 || port > 65535) {
    checks.Add(CheckLevel::kFail, "task server", Sprintf("port %d is not a TCP port", port));
    return;
  }
  // An IPv6 socket is preferred, because with IPV6_V6ONLY switched off it also covers IPv4, and
  // one bind tests both. Hosts without IPv6 fall back to a plain IPv4 socket.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed while connections of an earlier run linger in TIME_WAIT, which would
  // otherwise make a port look taken just after a restart.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Listening is tried as well, since a conflict with another socket may show only at this step.
  // The port is given back right after, so the verdict holds for this moment only.
  if (rc == 0) rc = ::listen(fd, 1);
  int saved = errno;
  ::close(fd);
  if (rc == 0) {
    checks.Add(CheckLevel::kOk, "task server", Sprintf("port %d is free", port));
  } else {
    checks.Add(CheckLevel::kFail, "task server",
               Sprintf("port %d cannot be listened on: %s", port, std::strerror(saved)));
  }
}

// Whether `listen` ("host:port", as MetricsListenAddress gives it) can be
// bound now, as start-up binds it before anything else.
void CheckMetricsEndpoint(Checks& checks, const std::string& listen) {
  // Expects a colon to be present. The last one is used because an IPv6 host has colons of its
  // own: "[::1]:9100" splits into "[::1]" and "9100", and the brackets are then removed, as
  // getaddrinfo does not accept them.
  const size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), listen.c_str() + colon + 1, &hints, &list); rc != 0) {
    checks.Add(CheckLevel::kFail, "metrics endpoint",
               listen + " cannot be resolved: " + ::gai_strerror(rc));
    return;
  }
  // Only the first resolved address is tried.
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  // A failed socket call skips the bind and listen steps, so errno still holds its reason when it
  // is saved below.
  int rc = fd < 0 ? -1 : 0;
  if (rc == 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    rc = ::bind(fd, list->ai_addr, list->ai_addrlen);
  }
  if (rc == 0) rc = ::listen(fd, 1);
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(list);
  if (rc == 0) {
    checks.Add(CheckLevel::kOk, "metrics endpoint", listen + " is free");
  } else {
    checks.Add(CheckLevel::kFail, "metrics endpoint",
               listen + " cannot be listened on: " + std::strerror(saved));
  }
}

void CheckTaskServerReachable(Checks& checks, const std::string& host_port,
                              std::chrono::milliseconds timeout) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    checks.Add(CheckLevel::kFail, "task server", "\"" + host_port + "\" is not host:port");
    return;
  }
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = host_port.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An address such as ":9000" has no host part and is taken to mean this machine. Lookup errors
  // have their own codes, hence gai_strerror and not errno.
  if (int rc = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &list);
      rc != 0) {
    checks.Add(CheckLevel::kFail, "task server",
               host_port + " cannot be resolved: " + ::gai_strerror(rc));
    return;
  }
  // Stays as it is when no socket could be created for any address; otherwise it holds the reason
  // of the last failed attempt.
  std::string why = "no address";
  bool connected = false;
  for (addrinfo* a = list; a != nullptr && !connected; a = a->ai_next) {
    // Non-blocking, so that poll can bound the wait; a blocking connect would follow the system's
    // own, much longer, limit. The loop ends at the first address that accepts, and each address
    // gets the full timeout.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready == 1) {
        // Poll also reports a socket as ready when the connection was refused, so the real outcome
        // is read from SO_ERROR and put in errno for the message below.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        // A poll that times out does not set errno, so it is set here; a poll that fails has
        // already set it.
        if (ready == 0) errno = ETIMEDOUT;
      }
    }
    if (rc == 0) connected = true;
    else why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (connected) {
    checks.Add(CheckLevel::kOk, "task server", host_port + " accepts connections");
  } else {
    checks.Add(CheckLevel::kFail, "task server", host_port + " is not reachable: " + why);
  }
}

// More than the total can never fit and fails. More than what is available now only warns, because
// other programs may free memory later: a claim of 6 GiB on an 8 GiB host with 4 GiB available is
// a warning. A host_available of 0 means unknown and skips that comparison.
void CheckWorkerMemory(Checks& checks, const mig_worker::Configure& w, uint64_t host_total,
                       uint64_t host_available) {
  const uint64_t claim = mig_worker::PartBufferCapacity(
      w.Migration.BlockSize, w.Worker.MaxConcurrency, w.Migration.MultiMaxConcurrency,
      w.Worker.MaxBandWidth);
  std::string detail = Sprintf(
      "part buffers may take %s (MaxConcurrency %d x MultiMaxConcurrency %d x BlockSize %d, "
      "bounded by the byte budget) of %s",
      Mib(claim), w.Worker.MaxConcurrency, w.Migration.MultiMaxConcurrency, w.Migration.BlockSize,
      Mib(host_total));
  if (host_total == 0) {
    // Cuts the trailing " of 0 MiB", which would be misleading when the total is not known.
    checks.Add(CheckLevel::kWarn, "worker memory", detail.substr(0, detail.rfind(" of ")) +
                                                       "; host memory unknown");
  } else if (claim > host_total) {
    checks.Add(CheckLevel::kFail, "worker memory",
               detail + "; lower MaxConcurrency, MultiMaxConcurrency or BlockSize");
  } else if (host_available > 0 && claim > host_available) {
    checks.Add(CheckLevel::kWarn, "worker memory",
               detail + Sprintf("; only %s available now", Mib(host_available)));
  } else {
    checks.Add(CheckLevel::kOk, "worker memory", detail);
  }
}

}  // namespace

std::vector<CheckResult> RunPreflight(const std::string& conf_dir, std::ostream& out,
                                      const PreflightOptions& options) {
  Checks checks(out);
  const std::string conf_path = (std::filesystem::path(conf_dir) / "agent.conf").string();
  Configure cfg;
  if (Status st = LoadConfigure(conf_path, &cfg); !st.ok()) {
    checks.Add(CheckLevel::kFail, "configuration", st.ToString());
    return checks.Take();
  }
  // Validation may replace values in cfg, so this copy is what the comparisons further down use to
  // notice it.
  const Configure as_written = cfg;
  std::ostringstream validation;  // start-up's own messages
  if (Status st = cfg.CheckValid(validation); !st.ok()) {
    checks.Add(CheckLevel::kFail, "configuration", st.ToString());
    return checks.Take();
  }
  const bool agent = cfg.Agent.Type == "agent";
  const bool worker = cfg.Agent.Type == "worker" || cfg.Agent.MixWoker;
  mig_worker::Configure wcfg;
  if (worker) {
    // Derived from the validated cfg, so it must follow the check above; wcfg then has rules of
    // its own to pass.
    wcfg = AgentCfg2WorkerCfg(cfg);
    if (Status st = wcfg.CheckValid(validation); !st.ok()) {
      checks.Add(CheckLevel::kFail, "configuration", st.ToString());
      return checks.Take();
    }
  }
  checks.Add(CheckLevel::kOk, "configuration",
             conf_path + Sprintf(": role %s%s", cfg.Agent.Type,
                                 agent && worker ? " with an in-process worker" : ""));

  // Values start-up replaces rather than refuses: a level that is none
  // would log at another level than the one asked for.
  if (!as_written.Log.LogLevel.empty() && cfg.Log.LogLevel != as_written.Log.LogLevel) {
    checks.Add(CheckLevel::kFail, "log level",
               Sprintf("Log.LogLevel %q is not a level (DEBUG, TRACE, INFO, WARNING, ERROR or "
                       "CRITICAL, in any letter case); start-up would log at %s",
                       as_written.Log.LogLevel, cfg.Log.LogLevel));
  }
  if (as_written.Agent.MaxCpus != 0 && cfg.Agent.MaxCpus != as_written.Agent.MaxCpus) {
    checks.Add(CheckLevel::kWarn, "processors",
               Sprintf("Agent.MaxCpus %d is below 2; start-up uses %d", as_written.Agent.MaxCpus,
                       cfg.Agent.MaxCpus));
  }

  CheckDirectory(checks, "log directory", cfg.Log.LogPath);
  if (agent) CheckDirectory(checks, "data directory", cfg.Agent.DataPath);

  // Tested before loading, so that a missing file or a lack of permission is reported with the
  // system's reason. Load then judges the content.
  if (worker && ::access(wcfg.Worker.RsaPrivateKeyFile.c_str(), R_OK) != 0) {
    checks.Add(CheckLevel::kFail, "transfer key",
               wcfg.Worker.RsaPrivateKeyFile + " cannot be read: " + std::strerror(errno) +
                   "; every transfer's keys would fail to decrypt");
  } else if (worker) {
    std::shared_ptr<const mig_worker::TransferKey> key =
        mig_worker::TransferKey::Load(wcfg.Worker.RsaPrivateKeyFile);
    if (key->status().ok()) {
      checks.Add(CheckLevel::kOk, "transfer key", wcfg.Worker.RsaPrivateKeyFile + " is usable");
    } else {
      checks.Add(CheckLevel::kFail, "transfer key",
                 wcfg.Worker.RsaPrivateKeyFile + " is not usable (" + key->status().ToString() +
                     "); every transfer's keys would fail to decrypt");
    }
  }

  if (agent) CheckControlPlane(checks, cfg, options);

  // An agent, even one with an in-process worker, tests only that its port is free, as its task
  // server is not running yet. The other branch reads wcfg, so it relies on a role other than
  // "agent" being a worker.
  if (agent) {
    CheckListenPort(checks, cfg.Agent.RPCServerListenPort);
  } else {
    CheckTaskServerReachable(checks, wcfg.Worker.MigrationServer, options.network_timeout);
  }

  // Validation has parsed it: only whether it can be bound is left.
  if (Result<std::string> metrics = MetricsListenAddress(cfg); metrics.ok() && !metrics->empty()) {
    CheckMetricsEndpoint(checks, *metrics);
  }

  if (worker) {
    auto [total, available] = HostMemory();
    // A given size replaces the measured total, and available is cleared so that the verdict does
    // not depend on the machine's current load.
    if (options.host_memory_bytes > 0) {
      total = options.host_memory_bytes;
      available = 0;
    }
    CheckWorkerMemory(checks, wcfg, total, available);
  }
  return checks.Take();
}

// Warnings do not change the exit status, and an empty list gives 0.
int PreflightExitCode(const std::vector<CheckResult>& results) {
  for (const CheckResult& r : results) {
    if (r.level == CheckLevel::kFail) return 1;
  }
  return 0;
}

}  // namespace fl::agent
