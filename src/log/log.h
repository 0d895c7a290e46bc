// The log facility's public face: levels, records, writers, filters and the
// Logger that every component calls, plus the process-wide loggers of the two
// profiles (agent and worker).
//
// Threads: any thread may log at any time. A log call checks the level,
// builds one LogRecord and hands it to each accepting filter's writer; file
// writers queue the record and write it from a thread of their own, so a log
// call never waits on the disk. Filters are installed by the profile's Init
// before the role's threads start and are not changed afterwards.
//
// Calling convention:
//   AgentLogger().Info("[task:%s] dispatch done, lines: %d", id, n);
//   Status st = WorkerLogger().Error("[logid:%d] put failed: %s", logid, err);
//   WorkerLogger().Debug([&] { return ExpensiveDump(); });  // built only if logged
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/strformat.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::log {

enum class Level : int {
  FINEST = 0,
  FINE = 1,
  DEBUG = 2,
  TRACE = 3,
  INFO = 4,
  WARNING = 5,
  ERROR = 6,
  CRITICAL = 7,
};

// Four-letter code printed by %L ("FNST", "FINE", "DEBG", "TRAC", "INFO",
// "WARN", "EROR", "CRIT").
const char* LevelCode(Level level);

// Level of a configured level text: upper-cased, "DEBUG" 2, "TRACE" 3,
// "WARNING" 5, "ERROR" 6, "CRITICAL" 7, anything else INFO.
Level StringToLevel(std::string_view text);

struct LogRecord {
  Level level = Level::INFO;
  std::chrono::system_clock::time_point created;  // wall-clock time of the call
  std::string source;                             // where the call came from
  std::string message;                            // already formatted
};

// A destination of records. LogWrite may be called from any thread; it must
// not block on I/O.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void LogWrite(const LogRecord& record) = 0;
  virtual void Close() = 0;
};

// Which profile a logger belongs to; it selects the message-building rules
// and what the record's source holds.
enum class Profile { kAgent, kWorker };

// A format text with the caller's position, captured implicitly.
struct FormatString {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  FormatString(const S& s,  // NOLINT: implicit on purpose
               std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  explicit Logger(Profile profile) : profile_(profile) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Profile profile() const { return profile_; }

  // Installs or replaces the filter `name` ("log", "log_wf", "stdout").
  void AddFilter(const std::string& name, Level level, std::shared_ptr<LogWriter> writer)
      FL_EXCLUDES(mu_);
  // Removes every filter (closing nothing).
  void ClearFilters() FL_EXCLUDES(mu_);
  // True when some filter takes records of `level`.
  bool Accepts(Level level) const {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
  }

  template <typename... A>
  void Finest(FormatString f, const A&... a) { Emit(Level::FINEST, f, a...); }
  template <typename... A>
  void Fine(FormatString f, const A&... a) { Emit(Level::FINE, f, a...); }
  template <typename... A>
  void Debug(FormatString f, const A&... a) { Emit(Level::DEBUG, f, a...); }
  template <typename... A>
  void Trace(FormatString f, const A&... a) { Emit(Level::TRACE, f, a...); }
  template <typename... A>
  void Info(FormatString f, const A&... a) { Emit(Level::INFO, f, a...); }
  // Warn, Error and Critical also return an error whose text is the message.
  template <typename... A>
  Status Warn(FormatString f, const A&... a) { return EmitErr(Level::WARNING, f, a...); }
  template <typename... A>
  Status Error(FormatString f, const A&... a) { return EmitErr(Level::ERROR, f, a...); }
  template <typename... A>
  Status Critical(FormatString f, const A&... a) { return EmitErr(Level::CRITICAL, f, a...); }

  // Lazy forms: the function runs only when some filter takes the level.
  template <typename F>
    requires std::invocable<F&>
  void Finest(F&& fn, std::source_location loc = std::source_location::current()) {
    if (Accepts(Level::FINEST)) Dispatch(Level::FINEST, loc, std::string(fn()));
  }
  template <typename F>
    requires std::invocable<F&>
  void Fine(F&& fn, std::source_location loc = std::source_location::current()) {
    if (Accepts(Level::FINE)) Dispatch(Level::FINE, loc, std::string(fn()));
  }
  template <typename F>
    requires std::invocable<F&>
  void Debug(F&& fn, std::source_location loc = std::source_location::current()) {
    if (Accepts(Level::DEBUG)) Dispatch(Level::DEBUG, loc, std::string(fn()));
  }
  template <typename F>
    requires std::invocable<F&>
  void Trace(F&& fn, std::source_location loc = std::source_location::current()) {
    if (Accepts(Level::TRACE)) Dispatch(Level::TRACE, loc, std::string(fn()));
  }
  template <typename F>
    requires std::invocable<F&>
  void Info(F&& fn, std::source_location loc = std::source_location::current()) {
    if (Accepts(Level::INFO)) Dispatch(Level::INFO, loc, std::string(fn()));
  }

  // The message of a call with format `fmt` and `args`, by this profile's
  // rules. `error_level` marks Warn/Error/Critical.
  std::string BuildMessage(std::string_view fmt, std::span<const FmtArg> args,
                           bool error_level) const;
  // Builds the record and hands it to every filter that takes `level`.
  void Dispatch(Level level, const std::source_location& where, std::string message)
      FL_EXCLUDES(mu_);

 private:
  template <typename... A>
  void Emit(Level level, const FormatString& f, const A&... a) {
    if (!Accepts(level)) return;
    Dispatch(level, f.where, Build(f.text, false, a...));
  }
  template <typename... A>
  Status EmitErr(Level level, const FormatString& f, const A&... a) {
    std::string msg = Build(f.text, true, a...);
    if (Accepts(level)) Dispatch(level, f.where, msg);
    return Status::Error(std::move(msg));
  }
  template <typename... A>
  std::string Build(std::string_view fmt, bool error_level, const A&... a) const {
    if constexpr (sizeof...(A) == 0) {
      return BuildMessage(fmt, {}, error_level);
    } else {
      const FmtArg arr[] = {FmtArg(a)...};
      return BuildMessage(fmt, std::span<const FmtArg>(arr, sizeof...(A)), error_level);
    }
  }

  struct FilterEntry {
    Level level;
    std::shared_ptr<LogWriter> writer;
  };

  const Profile profile_;
  // Lowest level of any filter; 8 (nothing) when there are none.
  std::atomic<int> min_level_{8};
  // The filter map is replaced whole under mu_ and never changed in place,
  // so Dispatch copies the pointer under the lock and uses the map without.
  mutable Mutex mu_;
  std::shared_ptr<const std::map<std::string, FilterEntry>> filters_ FL_GUARDED_BY(mu_);
};

// The line of `record` in `format`, ending in a line feed, by `profile`'s
// directives:
//   %D  agent "2024/01/02"              worker "2024-01-02"
//   %T  agent "15:04:05 UTC"            worker "15:04:05.7" (milliseconds with
//                                       no leading zeros)
//   %d  "01/02/24"                      %t  agent "15:04", worker "15:04:05"
//   %L  level code   %S  record source   %M  message   %P  process id (agent)
// The format is split at every '%': the first piece is copied, each later
// non-empty piece has its first character replaced by its directive (an
// unknown directive prints nothing) and the rest copied; an empty piece (as
// between the signs of "%%") prints nothing. Dates and times are local time,
// cached per second (agent) or per millisecond (worker). Thread-safe.
std::string FormatLogRecord(std::string_view format, const LogRecord& record, Profile profile);

// ---- Process-wide settings, written before Init and only read afterwards ----

// Capacity of each file writer's record queue (default 1024; values below 1
// count as 1). Read when a writer is created.
void SetLogBufferLength(size_t n);
size_t LogBufferLength();
// true (default): a log call waits for room in a full writer queue; false: the
// record is dropped for that writer. Read when a writer is created.
void SetLogWithBlocking(bool blocking);
bool LogWithBlocking();
// Line format of both agent-profile files (default "[%D %T] [%L] (%S) %M").
void SetAgentLogFormat(std::string format);
std::string AgentLogFormat();

// ---- Profile set-up ----

// Sets up the agent profile: in `dir` (created with its parents, mode 0777
// less the umask), "<program>.log" on AgentLogger() under filter "log" at
// `level_text` and "<program>.wf.log" under filter "log_wf" at WARNING, both
// with AgentLogFormat(), LogBufferLength() and LogWithBlocking(); rotation
// every `unit` ("H": hourly) keeping `backup_count` backups (0: keep all).
// With `to_stdout` a console writer joins under filter "stdout" at the level.
// Fails with "Initialized Already" on a second successful call, with the
// directory error (after logging "Init(), in logDirCreate(<dir>)" on the
// fallback logger), or with an error naming a file that cannot be opened
// (also printed to standard error). Rotation reads time from `clock`.
// Thread-safe. The first call registers an at-exit flush (see FlushAll).
Status InitAgentLog(std::string_view program, std::string_view level_text,
                    std::string_view dir, bool to_stdout, std::string_view unit,
                    int backup_count, Clock* clock = SystemClock());
// Sets up the worker profile: "<program>.log" on WorkerAccessLogger() under
// filter "log" at INFO with "[NOTICE] %D %t %M", and "<program>.log.wf" on
// WorkerLogger() under filter "log_wf" at `level_text` with
// "[%D %T] [%L] (%S) %M". Otherwise as InitAgentLog.
Status InitWorkerLog(std::string_view program, std::string_view level_text,
                     std::string_view dir, bool to_stdout, std::string_view unit,
                     int backup_count, Clock* clock = SystemClock());

// Waits until every file writer of the process has written (with write(2),
// no fsync) all records queued before the call, or until `max_wait` has
// passed. Returns true when everything was processed (records dropped
// while a writer had no file open count as processed). Also flushes
// standard output.
// Runs with a 3-second bound at normal process exit once a profile's Init has
// been called. Thread-safe; may be called any number of times.
bool FlushAll(std::chrono::milliseconds max_wait);

// Closes (after writing their queues) every writer installed by the Init
// functions, removes their filters and marks both profiles uninitialised, so
// tests can set the profiles up again. Not for production code paths.
void ResetProfilesForTesting();

// Process-wide loggers, created on first use and never destroyed. Before the
// profile's Init they have no filters and log nothing.
Logger& AgentLogger();
Logger& WorkerLogger();
Logger& WorkerAccessLogger();
// The fallback console logger: filter "stdout" at DEBUG writing
// "[MM/DD/YY HH:MM:SS] [LEVL] message" lines to standard output.
Logger& FallbackLogger();

}  // namespace fl::log
