// The worker's configuration record. It is never read from a file: the agent
// derives it from its own record (agent::AgentCfg2WorkerCfg) and validates it
// here once at start. Afterwards it does not change; the process-wide record
// Cfg() may be read from any thread without a lock.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include "utils/status.h"

namespace fl::mig_worker {

// Log and processor settings.
struct ServerCfg {
  std::string LogPath;
  std::string LogLevel;
  int64_t LogSave = 0;
  int64_t MaxCpus = 0;
};

struct HttpCfg {
  int32_t ConnectTimeout = 0;  // milliseconds, connect time-out of the plain HTTP client
};

struct WorkerCfg {
  std::string MigrationServer;         // "host:port" of the task server
  int64_t ShutdownTimeout = 0;         // seconds
  int64_t RenewTaskInterval = 0;       // milliseconds
  int64_t RPCRequestInterval = 0;      // milliseconds
  int64_t RPCFreeRequestInterval = 0;  // milliseconds
  int64_t MaxConcurrency = 0;
  int64_t MaxBandWidth = 0;  // Mbit/s as derived; bytes after CheckValid
  int64_t MaxTasks = 0;
  int64_t MaxRetry = 0;
  std::string SecurityToken;  // secret: printed masked
  std::string RsaPrivateKeyFile;
  // The task server's lease length in seconds (Agent.TaskExpireTime): how
  // long an unanswered outcome report is worth sending again.
  int64_t TaskExpireTime = 0;
  // Cap on the bytes per second read from sources: Mbit/s as derived, bytes
  // after CheckValid; 0 (or below) is no cap.
  int64_t SourceReadLimit = 0;
};

struct MigrationCfg {
  int64_t MultiMaxConcurrency = 0;
  int64_t BlockSize = 0;  // bytes
};

struct Configure {
  ServerCfg Server;
  HttpCfg Http;
  WorkerCfg Worker;
  MigrationCfg Migration;

  // Completes and checks the record in place: creates the log directory,
  // puts "INFO" in place of an unknown log level and 8 in place of a
  // processor count below 2, and converts Worker.MaxBandWidth and
  // Worker.SourceReadLimit from Mbit/s to bytes (a limit below 0 becomes
  // 0). Worker.MaxConcurrency, Migration.MultiMaxConcurrency and
  // Worker.MaxRetry below 1 become 1; a Migration.BlockSize below 1 is
  // refused ("\"BlockSize\" must be greater than 0 bytes, got %d"): parts
  // are cut by it. Prints its messages to `out`. Not thread-safe; run once at
  // start before the worker's threads exist.
  Status CheckValid(std::ostream& out = std::cout);

  // %#v form with Worker.SecurityToken masked.
  std::string GoString() const;
};

// The process-wide worker record (never destroyed).
Configure& Cfg();

// Megabits per second to bytes (x 131072). False when the result would not
// fit in 64 bits.
bool MegabitsToBytes(int64_t mbps, int64_t* bytes);

// The directory rule shared by both roles' validation: when `path` does not
// exist it is created with missing parents (mode 0755). When it cannot be
// examined, or exists but is not a directory, `not_correct_fmt` is printed
// with the error; when creating fails, `create_failed_fmt` is. Returns the
// error in both cases.
Status EnsureDirectory(const std::string& path, const char* not_correct_fmt,
                       const char* create_failed_fmt, std::ostream& out);

// Validates a log level text: true when it is one of DEBUG, TRACE, INFO,
// WARNING, ERROR, CRITICAL in any letter case.
bool IsKnownLogLevel(const std::string& level);

// Text shown in place of a secret in printed records: "***" when set, ""
// when empty.
std::string MaskSecret(const std::string& secret);

}  // namespace fl::mig_worker
