// Set-up of the two log profiles and the process-wide flush.
//
// Each profile is set up once per process by its Init, under the profile's
// own mutex. The writers live until the process ends (or until
// ResetProfilesForTesting); the first Init registers an at-exit handler that
// writes out whatever is still queued.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "log/console_writer.h"
#include "log/file_writer.h"
#include "log/log.h"
#include "utils/thread_annotations.h"

namespace fl::log {
namespace {

constexpr std::chrono::milliseconds kExitFlushWait{3000};
constexpr const char* kWorkerAccessFormat = "[NOTICE] %D %t %M";
constexpr const char* kWorkerMainFormat = "[%D %T] [%L] (%S) %M";

// What one successful Init leaves behind. `writers` shares ownership with the loggers' filters, so
// clearing the filters does not destroy a writer and ResetProfilesForTesting can still close it.
struct ProfileState {
  Mutex mu;
  bool initialized FL_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<LogWriter>> writers FL_GUARDED_BY(mu);
};

// Both states are allocated once and never deleted, so no destructor runs on them at exit while
// another thread may still use them.
ProfileState& StateOf(Profile p) {
  static ProfileState* const kAgent = new ProfileState();
  static ProfileState* const kWorker = new ProfileState();
  return p == Profile::kAgent ? *kAgent : *kWorker;
}

// std::atexit takes a function without parameters, so this wrapper supplies the bound and drops
// the result.
void FlushAtExit() { FlushAll(kExitFlushWait); }

void RegisterExitFlush() {
  // One flag serves both profiles: setting up agent and worker, or retrying a failed Init, still
  // registers a single handler.
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(FlushAtExit); });
}

// Creates the log directory with its parents (mode 0777 less the umask).
Status MakeLogDir(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p{std::string(dir)};
  // An empty `dir` is refused here; JoinPath would otherwise yield bare file names, which land in
  // the working directory.
  if (p.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else std::filesystem::create_directories(p, ec);
  // is_directory may set `ec` itself. The second check keeps that error, so only a path that was
  // examined successfully and is something else reports not_a_directory.
  if (!ec && !std::filesystem::is_directory(p, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    FallbackLogger().Error("Init(), in logDirCreate(%s)", dir).IgnoreError();
    return Status::Error(Sprintf("mkdir %s: %s", dir, ec.message()));
  }
  return Status::OK();
}

std::string JoinPath(std::string_view dir, const std::string& name) {
  // Normalising works on the text alone and resolves no symbolic links: "./log/" with "a.log"
  // gives "log/a.log".
  return (std::filesystem::path(std::string(dir)) / name).lexically_normal().string();
}

Result<std::shared_ptr<TimeFileLogWriter>> NewWriter(Profile profile, std::string path,
                                                     std::string format, std::string_view unit,
                                                     int backup_count, Clock* clock) {
  TimeFileLogWriterOptions o;
  o.filename = std::move(path);
  o.format = std::move(format);
  o.unit = std::string(unit);
  o.backup_count = backup_count;
  o.profile = profile;
  o.buffer_length = LogBufferLength();
  o.blocking = LogWithBlocking();
  o.clock = clock;
  return TimeFileLogWriter::Create(std::move(o));
}

// One file to open and the filter that will feed it. `logger` is not owned; it points at a
// process-wide logger that is never destroyed.
struct FileSpec {
  Logger* logger;
  std::string filter;
  Level level;
  std::string file;
  std::string format;
};

// Works in two phases: first every writer is created, then the loggers are changed, so a failed
// Init leaves existing filters as they were. The profile's mutex is held throughout, so a
// concurrent Init waits and then sees the outcome of this one.
Status InitProfile(Profile profile, Logger& main, const std::vector<FileSpec>& files,
                   std::string_view dir, bool to_stdout, Level level, std::string_view unit,
                   int backup_count, Clock* clock) {
  ProfileState& state = StateOf(profile);
  MutexLock l(state.mu);
  if (state.initialized) return Status::Error("Initialized Already");
  RegisterExitFlush();
  FL_RETURN_IF_ERROR(MakeLogDir(dir));

  // Parallel to `files`: made[i] is the writer for files[i], which the installing loop below
  // relies on.
  std::vector<std::shared_ptr<TimeFileLogWriter>> made;
  for (const FileSpec& f : files) {
    auto w = NewWriter(profile, JoinPath(dir, f.file), f.format, unit, backup_count, clock);
    if (!w.ok()) {
      // Nothing of a half-built profile stays behind; a later Init may retry.
      for (auto& m : made) m->Close();
      return w.status();
    }
    made.push_back(std::move(w.value()));
  }

  // Clearing needs its own pass because both agent files share one logger. Clearing inside the
  // next loop would remove "log" just before "log_wf" is added.
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].logger->ClearFilters();
  }
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].logger->AddFilter(files[i].filter, files[i].level, made[i]);
    state.writers.push_back(made[i]);
  }
  // The console joins `main` only, so in the worker profile access records do not reach standard
  // output.
  if (to_stdout) {
    auto console = std::make_shared<ConsoleLogWriter>();
    main.AddFilter("stdout", level, console);
    state.writers.push_back(console);
  }
  state.initialized = true;
  return Status::OK();
}

}  // namespace

// Both filters sit on the same logger, so a record can go to both files. With level INFO, an Info
// record goes to "<program>.log" alone and an Error record to both; with level CRITICAL, a Warn
// record goes to "<program>.wf.log" alone.
Status InitAgentLog(std::string_view program, std::string_view level_text, std::string_view dir,
                    bool to_stdout, std::string_view unit, int backup_count, Clock* clock) {
  Level level = StringToLevel(level_text);
  std::string prog(program);
  std::string format = AgentLogFormat();
  std::vector<FileSpec> files = {
      {&AgentLogger(), "log", level, prog + ".log", format},
      {&AgentLogger(), "log_wf", Level::WARNING, prog + ".wf.log", format},
  };
  return InitProfile(Profile::kAgent, AgentLogger(), files, dir, to_stdout, level, unit,
                     backup_count, clock);
}

// The two files hang on different loggers, so a record reaches one of them at most. `level_text`
// governs the main log and the console; the access log stays at INFO.
Status InitWorkerLog(std::string_view program, std::string_view level_text, std::string_view dir,
                     bool to_stdout, std::string_view unit, int backup_count, Clock* clock) {
  Level level = StringToLevel(level_text);
  std::string prog(program);
  std::vector<FileSpec> files = {
      {&WorkerAccessLogger(), "log", Level::INFO, prog + ".log", kWorkerAccessFormat},
      {&WorkerLogger(), "log_wf", level, prog + ".log.wf", kWorkerMainFormat},
  };
  return InitProfile(Profile::kWorker, WorkerLogger(), files, dir, to_stdout, level, unit,
                     backup_count, clock);
}

bool FlushAll(std::chrono::milliseconds max_wait) {
  // The wait becomes one absolute deadline on the steady clock, so changes to the wall clock do
  // not stretch or shorten it. Standard output is flushed even when the deadline passed.
  bool done = FlushAllFileWriters(std::chrono::steady_clock::now() + max_wait);
  std::fflush(stdout);
  return done;
}

void ResetProfilesForTesting() {
  for (Profile p : {Profile::kAgent, Profile::kWorker}) {
    ProfileState& state = StateOf(p);
    // Locks are taken in the same order as in InitProfile: the profile's mutex first, then the
    // logger's own inside ClearFilters.
    MutexLock l(state.mu);
    if (p == Profile::kAgent) {
      AgentLogger().ClearFilters();
    } else {
      WorkerLogger().ClearFilters();
      WorkerAccessLogger().ClearFilters();
    }
    // Filters go first so that new log calls no longer find these writers. A Dispatch that copied
    // the filter map earlier may still call LogWrite on one during or after its Close.
    for (auto& w : state.writers) w->Close();
    state.writers.clear();
    state.initialized = false;
  }
}

}  // namespace fl::log
