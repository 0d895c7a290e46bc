// TimeFileLogWriter: a log file written by a thread of its own from a bounded
// record queue, rotated on a time schedule with old backups pruned.
//
// Threads: LogWrite, Flush, Close and the accessors may be called from any
// thread. Only the writer thread touches the file, rotates and prunes (the
// first rotation runs in Create, before the thread starts).
//
// Rotation. The schedule and backup names depend on the profile:
//   agent:  next rotation = starting point + interval; backup suffix
//           "%Y-%m-%d_%H" for "H"; an existing backup of the same name is
//           replaced.
//   worker: next rotation = next multiple of the interval (Unix seconds)
//           after the starting point; backup suffix "%Y%m%d%H" for "H"; when a
//           backup of the same name exists the live file is left in place and
//           keeps receiving records.
// The starting point of a new writer is the modification time of an existing
// file (else the current time); every rotation then restarts the schedule
// from the current time. Backups are named after (next rotation - interval)
// in local time. Units: "M" (60 s), "H" (3600 s), "D" (86400 s), upper-cased.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace fl::log {

struct TimeFileLogWriterOptions {
  std::string filename;            // as given; made absolute by Create
  std::string format;              // line format (FormatLogRecord)
  std::string unit = "H";          // rotation unit
  int backup_count = 0;            // backups kept by pruning; 0 or less keeps all
  Profile profile = Profile::kWorker;
  size_t buffer_length = 1024;     // queue capacity (at least 1)
  bool blocking = true;            // wait for room (true) or drop (false)
  Clock* clock = nullptr;          // time for rotation; SystemClock() when null; must outlive the writer
  FILE* error_out = nullptr;       // where errors are printed; stderr when null
};

class TimeFileLogWriter final : public LogWriter {
 public:
  // Makes the name absolute, runs the first rotation (which opens the file
  // for appending with mode 0644) and starts the writer thread. On failure
  // prints "FileLogWriter(%q): %s\n" (worker) or
  // "NewTimeFileLogWriter(%q): %s\n" (agent) to the error stream and returns
  // an error naming the file.
  static Result<std::shared_ptr<TimeFileLogWriter>> Create(TimeFileLogWriterOptions options);

  // Closes the writer (see Close).
  ~TimeFileLogWriter() override;
  TimeFileLogWriter(const TimeFileLogWriter&) = delete;
  TimeFileLogWriter& operator=(const TimeFileLogWriter&) = delete;

  // Queues a copy of `record`. When the queue holds buffer_length records the
  // record is dropped (non-blocking) or the caller waits for room (blocking).
  // After Close, or once the writer has stopped on a rotation failure, the
  // record is dropped.
  void LogWrite(const LogRecord& record) override;
  // Writes what is queued, closes the file and ends the thread. Idempotent;
  // must not be called from the writer thread.
  void Close() override;
  // Waits until every record queued before the call is written (or the
  // writer has stopped), at most until `deadline`. True when done.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  const std::string& filename() const { return options_.filename; }
  const std::string& path() const { return abs_path_; }
  // Unix second at or after which the next record triggers a rotation.
  int64_t next_rotate_unix() const { return next_rotate_.load(); }
  // Records dropped so far (queue full, closed or stopped).
  uint64_t dropped() const;
  // True once the writer thread has ended (closed, or stopped on a failure).
  bool stopped() const;

 private:
  explicit TimeFileLogWriter(TimeFileLogWriterOptions options);

  void Run();
  Status IntRotate();
  void Prune();
  int64_t NextRotateFrom(int64_t start) const;
  void ReportError(const std::string& text);
  std::string ErrorLine(const std::string& text) const;

  // Constant after Create.
  TimeFileLogWriterOptions options_;
  std::string abs_path_;
  int64_t interval_ = 3600;
  std::string suffix_;

  // Writer thread only (Create before the thread starts).
  int fd_ = -1;
  std::atomic<int64_t> next_rotate_{0};

  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // a record or the end request arrived
  std::condition_variable not_full_;   // room in the queue, or no more writing
  std::condition_variable progress_;   // a record was processed, or the thread ended
  std::deque<LogRecord> queue_;        // guarded by mu_
  bool end_requested_ = false;         // guarded by mu_
  bool thread_done_ = false;           // guarded by mu_
  uint64_t enqueued_ = 0;              // guarded by mu_
  uint64_t processed_ = 0;             // guarded by mu_
  uint64_t dropped_ = 0;               // guarded by mu_

  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_ after Create
};

// Flushes every live TimeFileLogWriter of the process (Flush with one shared
// deadline). True when all were done in time.
bool FlushAllFileWriters(std::chrono::steady_clock::time_point deadline);

// True when `text` matches the backup suffix `pattern` completely: %Y four
// digits, %m %d %H %M two digits each, any other character itself.
bool MatchesSuffixPattern(std::string_view pattern, std::string_view text);

}  // namespace fl::log
