/*
 * Holds the process-wide worker record and turns the derived settings into the values the worker
 * runs with. Validation goes through the record in order: log directory, log level, processor
 * count, minimum counts, block size, then the two bandwidth limits. It corrects what has a default
 * and stops at the first error it can't correct, keeping the changes made so far. The conversion
 * is done in place, so a second run would multiply the limits again.
 */
#include "mig_worker/configure.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

std::string OsErrorText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter changes, so the text reads on after "stat <path>: ", as in "no such file
  // or directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Creates `path` and its missing parents with mode 0755. An empty path
// cannot be created.
Status MkdirAll(const std::string& path) {
  if (path.empty()) return Status::Error(Sprintf("mkdir %s: %s", path, OsErrorText(ENOENT)));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::Error(Sprintf("mkdir %s: %s", path, OsErrorText(ENOTDIR)));
  }
  // Parent first (strip trailing slashes, then the last element).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b//" the loop leaves end at 4, the search starts at 'b' and finds the slash at 2, so
  // "/a" is made first. A slash at 0 or none at all ("/a", "logs") means there is no parent to
  // make, which ends the recursion.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    FL_RETURN_IF_ERROR(MkdirAll(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // errno is copied at once because the stat below may overwrite it.
    int err = errno;
    // Another process may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::OK();
    }
    return Status::Error(Sprintf("mkdir %s: %s", path, OsErrorText(err)));
  }
  return Status::OK();
}

}  // namespace

Configure& Cfg() {
  // A local static is built once even when threads race for the first call, and the heap object
  // stays valid during process exit.
  static Configure* const kCfg = new Configure();
  return *kCfg;
}

bool MegabitsToBytes(int64_t mbps, int64_t* bytes) {
  constexpr int64_t kFactor = 1048576 / 8;
  // The check comes before the multiplication because signed overflow is undefined. The largest
  // input that fits is 70368744177663 (2^46 - 1); on failure *bytes keeps its old value.
  if (mbps > std::numeric_limits<int64_t>::max() / kFactor ||
      mbps < std::numeric_limits<int64_t>::min() / kFactor) {
    return false;
  }
  *bytes = mbps * kFactor;
  return true;
}

Status EnsureDirectory(const std::string& path, const char* not_correct_fmt,
                       const char* create_failed_fmt, std::ostream& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    // A file in the way would only fail later, at every write into it.
    Status err = Status::Error(Sprintf("stat %s: %s", path, OsErrorText(ENOTDIR)));
    out << Sprintf(not_correct_fmt, err);
    return err;
  }
  int e = errno;
  // Only a missing path leads to creation. Other failures, such as a parent that may not be
  // searched, are reported as they are.
  if (e != ENOENT) {
    Status err = Status::Error(Sprintf("stat %s: %s", path, OsErrorText(e)));
    out << Sprintf(not_correct_fmt, err);
    return err;
  }
  Status created = MkdirAll(path);
  if (!created.ok()) {
    out << Sprintf(create_failed_fmt, created);
    return created;
  }
  return Status::OK();
}

bool IsKnownLogLevel(const std::string& level) {
  // Works on a copy, so "info" is accepted and stays in lower case in the record, while "WARN" is
  // unknown.
  std::string up = level;
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up == "DEBUG" || up == "TRACE" || up == "INFO" || up == "WARNING" || up == "ERROR" ||
         up == "CRITICAL";
}

std::string MaskSecret(const std::string& secret) { return secret.empty() ? "" : "***"; }

Status Configure::CheckValid(std::ostream& out) {
  FL_RETURN_IF_ERROR(EnsureDirectory(Server.LogPath, "\"LogPath\" not correct, err: %s\n",
                                     "\"LogPath\" not exit, create failed: %s\n", out));
  if (!IsKnownLogLevel(Server.LogLevel)) {
    Server.LogLevel = "INFO";
    out << "\"LogLevel\" not corrent, set INFO default.\n";
  }
  // A count of 1 is also replaced, and by 8 rather than by 2.
  if (Server.MaxCpus < 2) {
    Server.MaxCpus = 8;
    out << "\"MaxCpus\" must granter than 1, set 8 default.\n";
  }
  // Counts the worker needs at least one of; below 1 they act as 1.
  struct AtLeastOne {
    int64_t* value;
  } counts[] = {{&Worker.MaxConcurrency}, {&Migration.MultiMaxConcurrency}, {&Worker.MaxRetry}};
  for (const AtLeastOne& c : counts) {
    if (*c.value < 1) *c.value = 1;
  }
  if (Migration.BlockSize <= 0) {
    Status err = Status::Error(
        Sprintf("\"BlockSize\" must be greater than 0 bytes, got %d", Migration.BlockSize));
    return err;
  }
  int64_t bytes = 0;
  // The limit changes its unit here: 100 Mbit/s becomes 13107200 bytes. The error text still shows
  // the Mbit/s value, since the field is overwritten only after success.
  if (!MegabitsToBytes(Worker.MaxBandWidth, &bytes)) {
    return Status::Error(
        Sprintf("\"MaxBandWidth\" %d Mbit/s is out of range", Worker.MaxBandWidth));
  }
  Worker.MaxBandWidth = bytes;
  // Clamping before the conversion makes -5 the same as 0, which is no cap, and leaves only too
  // large values to fail.
  if (!MegabitsToBytes(std::max<int64_t>(Worker.SourceReadLimit, 0), &bytes)) {
    return Status::Error(
        Sprintf("\"SourceReadLimit\" %d Mbit/s is out of range", Worker.SourceReadLimit));
  }
  Worker.SourceReadLimit = bytes;
  out.flush();
  return Status::OK();
}

std::string Configure::GoString() const {
  // The arguments follow the order of the format. After validation MaxBandWidth is shown in bytes.
  return Sprintf(
      "mig_worker.Configure{Server:mig_worker.ServerCfg{LogPath:%q, LogLevel:%q, LogSave:%d, "
      "MaxCpus:%d}, Http:mig_worker.HttpCfg{ConnectTimeout:%d}, "
      "Worker:mig_worker.WorkerCfg{MigrationServer:%q, ShutdownTimeout:%d, "
      "RenewTaskInterval:%d, RPCRequestInterval:%d, RPCFreeRequestInterval:%d, "
      "MaxConcurrency:%d, MaxBandWidth:%d, MaxTasks:%d, MaxRetry:%d, SecurityToken:%q, "
      "RsaPrivateKeyFile:%q}, Migration:mig_worker.MigrationCfg{MultiMaxConcurrency:%d, "
      "BlockSize:%d}}",
      Server.LogPath, Server.LogLevel, Server.LogSave, Server.MaxCpus, Http.ConnectTimeout,
      Worker.MigrationServer, Worker.ShutdownTimeout, Worker.RenewTaskInterval,
      Worker.RPCRequestInterval, Worker.RPCFreeRequestInterval, Worker.MaxConcurrency,
      Worker.MaxBandWidth, Worker.MaxTasks, Worker.MaxRetry, MaskSecret(Worker.SecurityToken),
      Worker.RsaPrivateKeyFile, Migration.MultiMaxConcurrency, Migration.BlockSize);
}

}  // namespace fl::mig_worker
