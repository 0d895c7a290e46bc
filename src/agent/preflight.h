// The pre-flight check of `ferrolane-agent -check`: reads and validates the
// configuration with start-up's own code (LoadConfigure, CheckValid of both
// records), fails a log level that start-up would replace, then checks what
// start-up cannot see until it fails at run time: writable directories, a
// usable transfer key, a control plane that accepts the account's keys at
// Server.Path (one signed task listing without a token, which changes
// nothing there) with a clock close enough to sign requests, the task
// server's port, the metrics endpoint's address, and the memory the
// worker's part buffers may claim.
//
// One line per check: "ok", "warn" or "fail", the check's name and a short
// explanation. Nothing is started; validation creates the log and data
// directories, as start-up does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fl::agent {

enum class CheckLevel { kOk, kWarn, kFail };

struct CheckResult {
  CheckLevel level = CheckLevel::kOk;
  std::string name;
  std::string detail;
};

struct PreflightOptions {
  // Time allowed for each network check.
  std::chrono::milliseconds network_timeout{5000};
  // Clock of this host, Unix seconds (replaceable in tests).
  std::function<int64_t()> now;
  // Physical memory of the host in bytes; 0 reads /proc/meminfo.
  uint64_t host_memory_bytes = 0;
};

// Runs every check for the configuration in `conf_dir`/agent.conf, writes
// one line per check to `out`, and returns the results in order.
std::vector<CheckResult> RunPreflight(const std::string& conf_dir, std::ostream& out,
                                      const PreflightOptions& options = {});

// The process exit status for `results`: 1 when any check failed, else 0.
int PreflightExitCode(const std::vector<CheckResult>& results);

// Requests signed now are refused by a control plane whose clock differs by
// more than this (the signature's validity window).
inline constexpr int64_t kSignatureWindowSeconds = 1800;
// Skew above this is reported as a warning.
inline constexpr int64_t kClockSkewWarnSeconds = 60;

}  // namespace fl::agent
