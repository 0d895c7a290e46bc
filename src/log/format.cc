// Line formatting of log records and the process-wide settings of the log
// facility.
//
// FormatLogRecord keeps one cache of date and time texts per profile: the
// agent's is keyed by the record's second, the worker's by its millisecond.
// Writer threads of several files format at once, so each cache is guarded
// by its own mutex.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "log/log.h"
#include "utils/thread_annotations.h"

namespace fl::log {
namespace {

// The process id for %P, asked of the kernel once per process instead of
// once per line; a forked child forgets its parent's.
std::atomic<pid_t> g_pid{0};

void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }

pid_t CurrentPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int forget_at_fork = ::pthread_atfork(nullptr, nullptr, ForgetPid);
    (void)forget_at_fork;
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The date and time texts of one instant, as the directives print them.
struct TimeTexts {
  int64_t key = INT64_MIN;  // second (agent) or millisecond (worker) they belong to
  std::string date;         // %D
  std::string time;         // %T
  std::string short_date;   // %d
  std::string short_time;   // %t
};

struct TimeCache {
  Mutex mu;
  TimeTexts texts FL_GUARDED_BY(mu);
};

TimeCache& CacheFor(Profile profile) {
  // Never destroyed: writer threads may format while the process exits.
  static TimeCache* const kAgent = new TimeCache();
  static TimeCache* const kWorker = new TimeCache();
  return profile == Profile::kAgent ? *kAgent : *kWorker;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void FillTexts(Profile profile, int64_t unix_ms, TimeTexts* out) {
  int64_t secs = FloorDiv(unix_ms, 1000);
  int ms = static_cast<int>(unix_ms - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[96];
  int year = tm.tm_year + 1900;
  snprintf(buf, sizeof buf, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, year % 100);
  out->short_date = buf;
  if (profile == Profile::kAgent) {
    snprintf(buf, sizeof buf, "%04d/%02d/%02d", year, tm.tm_mon + 1, tm.tm_mday);
    out->date = buf;
    char zone[32] = "";
    strftime(zone, sizeof zone, "%Z", &tm);
    snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    out->time = buf;
    snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    out->short_time = buf;
  } else {
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
    out->date = buf;
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    out->time = buf;
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    out->short_time = buf;
  }
}

// Settings. The format text lives on the heap and is never freed so writer
// threads still running at exit can read it.
std::atomic<size_t> g_buffer_length{1024};
std::atomic<bool> g_blocking{true};
struct FormatSetting {
  Mutex mu;
  std::string text FL_GUARDED_BY(mu) = "[%D %T] [%L] (%S) %M";
};
FormatSetting& AgentFormat() {
  static FormatSetting* const kFormat = new FormatSetting();
  return *kFormat;
}

}  // namespace

std::string FormatLogRecord(std::string_view format, const LogRecord& record, Profile profile) {
  const int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              record.created.time_since_epoch())
                              .count();
  const int64_t key = profile == Profile::kAgent ? FloorDiv(unix_ms, 1000) : unix_ms;

  TimeTexts texts;
  bool need_time = format.find('%') != std::string_view::npos;
  if (need_time) {
    TimeCache& cache = CacheFor(profile);
    MutexLock l(cache.mu);
    if (cache.texts.key != key) {
      FillTexts(profile, unix_ms, &cache.texts);
      cache.texts.key = key;
    }
    texts = cache.texts;
  }

  std::string out;
  out.reserve(format.size() + record.message.size() + 48);
  size_t pos = format.find('%');
  out.append(format.substr(0, pos));
  while (pos != std::string_view::npos) {
    size_t next = format.find('%', pos + 1);
    std::string_view piece = format.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'D': out += texts.date; break;
      case 'T': out += texts.time; break;
      case 'd': out += texts.short_date; break;
      case 't': out += texts.short_time; break;
      case 'L': out += LevelCode(record.level); break;
      case 'S': out += record.source; break;
      case 'M': out += record.message; break;
      case 'P':
        if (profile == Profile::kAgent) out += std::to_string(CurrentPid());
        break;
      default: break;  // unknown directives print nothing
    }
    out.append(piece.substr(1));
  }
  out.push_back('\n');
  return out;
}

void SetLogBufferLength(size_t n) { g_buffer_length.store(n < 1 ? 1 : n); }
size_t LogBufferLength() { return g_buffer_length.load(); }
void SetLogWithBlocking(bool blocking) { g_blocking.store(blocking); }
bool LogWithBlocking() { return g_blocking.load(); }

void SetAgentLogFormat(std::string format) {
  FormatSetting& f = AgentFormat();
  MutexLock l(f.mu);
  f.text = std::move(format);
}

std::string AgentLogFormat() {
  FormatSetting& f = AgentFormat();
  MutexLock l(f.mu);
  return f.text;
}

}  // namespace fl::log
