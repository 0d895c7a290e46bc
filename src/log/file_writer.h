// TimeFileLogWriter: a log file written by a thread of its own from a bounded
// record queue, rotated on a time schedule with old backups pruned.
//
// Threads: LogWrite, Flush, Close and the accessors may be called from any
// thread. Only the writer thread touches the file, rotates and prunes (the
// first rotation runs in Create, before the thread starts).
//
// A failed rotation (no space, no descriptor left, the directory gone, a
// failed rename or open) does not end the writer. The live file stays in
// place (a backup move made for the failed attempt is undone) and keeps
// receiving records while its descriptor is open and the file still has a
// name; when no file is open, records are dropped and counted. The rotation
// is tried again with a later record, after a delay that starts at
// kFirstRetryDelay and doubles up to kMaxRetryDelay (writer clock seconds),
// so a lasting fault costs one attempt per delay, not one per record. The
// failure is printed to the error stream in the line format below at most
// once per kNoteInterval; when a rotation succeeds again, one line says so
// and how many records were dropped meanwhile. Write errors are printed
// under the same limit.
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
//
// Repeated lines. A busy loop that fails the same way writes the same few
// lines over and over (a failed fetch and the fetch's own line, say). A
// record whose level, source and message equal those of one of the last
// kRecentLines different records written to the same file is counted
// instead of written. The counts are written, one line per repeated record
// (its level and source, the time of its last repeat) with
// " (repeated N times)" after the message, N being the records not written,
// when a record arrives that is none of those, when repeat_interval has
// passed since the first record counted, at Flush and at Close; a record
// repeated once is written as it is. The count lines come before the record
// that ended the run, ordered by their last repeat.
#pragma once

#include <algorithm>
#include <array>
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
#include <vector>

#include "log/log.h"
#include "utils/clock.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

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
  // Longest time a run of repeated records stays unwritten; 0 or less writes
  // every record.
  std::chrono::milliseconds repeat_interval{10000};
};

class TimeFileLogWriter final : public LogWriter {
 public:
  // Retry schedule of a failed rotation and the limit of error notes, in
  // seconds of the writer's clock.
  static constexpr int64_t kFirstRetryDelay = 1;
  static constexpr int64_t kMaxRetryDelay = 60;
  static constexpr int64_t kNoteInterval = 60;
  // Different records a repeat is looked for among (the period of the
  // longest cycle of lines that collapses).
  static constexpr size_t kRecentLines = 4;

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
  // After Close the record is dropped.
  void LogWrite(const LogRecord& record) override FL_EXCLUDES(mu_);
  // Writes what is queued (and the count of a pending run of repeats),
  // closes the file and ends the thread. Idempotent; must not be called from
  // the writer thread.
  void Close() override FL_EXCLUDES(mu_, join_mu_);
  // Waits until every record queued before the call is processed (written,
  // counted as a repeat and the count written, or dropped for want of an
  // open file), at most until `deadline`. True when done.
  bool Flush(std::chrono::steady_clock::time_point deadline) FL_EXCLUDES(mu_);

  const std::string& filename() const { return options_.filename; }
  const std::string& path() const { return abs_path_; }
  // Unix second at or after which the next record triggers a rotation.
  int64_t next_rotate_unix() const { return next_rotate_.load(); }
  // Records dropped so far: queue full, after Close, no file open, or a
  // failed write.
  uint64_t dropped() const FL_EXCLUDES(mu_);
  // Failed rotation attempts so far (each retry counts).
  uint64_t rotation_failures() const { return rotation_failures_.load(); }
  // True once the writer thread has ended (after Close).
  bool stopped() const FL_EXCLUDES(mu_);

 private:
  explicit TimeFileLogWriter(TimeFileLogWriterOptions options);

  void Run() FL_EXCLUDES(mu_);
  // Takes the queued records (at most kMaxBatch, oldest first) into
  // `batch`, waiting for one; false when the writer is to end. Returns an
  // empty batch when a pending count of repeats is to be written (its
  // interval has passed, or Flush waits for it).
  bool TakeBatch(std::vector<LogRecord>* batch) FL_EXCLUDES(mu_);
  // Appends the line of `rec` to `text`, or counts it as a repeat of one of
  // the recent records.
  void AppendRecord(const LogRecord& rec, std::chrono::steady_clock::time_point now,
                    std::string* text);
  // Appends the lines of the pending counts of repeats, if any, and clears
  // them.
  void AppendRepeats(std::string* text);
  bool CollapseRepeats() const { return options_.repeat_interval.count() > 0; }
  // Records written with one write call at most: a busy process writes
  // its lines in batches rather than one system call and wake-up per line.
  static constexpr size_t kMaxBatch = 256;
  // How long the writer, woken by a record, lets more records gather before
  // it takes a batch. Producers wake it only for the first record after an
  // idle spell or when a full batch (or a full queue) is waiting, so a busy
  // process pays one wake-up per linger period instead of one per record.
  // Flush and Close cut the wait short.
  static constexpr std::chrono::milliseconds kLinger{10};
  // Queue length at which a lingering writer is woken: a whole batch, or a
  // full queue when the queue is shorter.
  size_t BatchGoal() const { return std::min(kMaxBatch, options_.buffer_length); }
  Status IntRotate();
  // Rotates when due (or when no file is open) and no retry delay is
  // pending; keeps the retry schedule and the error notes.
  void MaybeRotate(int64_t now);
  // Appends `line` to the open file; false when it could not be written.
  bool WriteLine(const std::string& line, int64_t now);
  void Prune();
  int64_t NextRotateFrom(int64_t start) const;
  // Prints `text` in the error-line format; Note only when no note was
  // printed in the last kNoteInterval seconds.
  void ReportError(const std::string& text);
  void Note(const std::string& text, int64_t now);
  std::string ErrorLine(const std::string& text) const;

  // Constant after Create.
  TimeFileLogWriterOptions options_;
  std::string abs_path_;
  int64_t interval_ = 3600;
  std::string suffix_;

  // Writer thread only (Create before the thread starts).
  int fd_ = -1;
  int64_t retry_at_ = 0;          // no rotation attempt before this second
  int64_t retry_delay_ = 0;       // delay after the last failure; 0 when none
  int64_t next_note_ = 0;         // no rate-limited note before this second
  uint64_t episode_failures_ = 0; // failed attempts since the last success
  uint64_t episode_dropped_ = 0;  // records dropped for want of a file since then
  std::atomic<int64_t> next_rotate_{0};
  std::atomic<uint64_t> rotation_failures_{0};
  // The last different records written, in a ring (their buffers reused
  // from record to record), each with the repeats of it counted since it
  // was written or its count last written.
  struct Recent {
    LogRecord record;
    uint64_t repeats = 0;
    uint64_t last_seq = 0;  // order of its last repeat
    std::chrono::system_clock::time_point last_repeat{};
  };
  std::array<Recent, kRecentLines> recent_;
  size_t recent_count_ = 0;
  size_t recent_next_ = 0;  // the slot the next different record takes
  uint64_t repeats_ = 0;  // counted and not yet written, all records
  uint64_t repeat_seq_ = 0;
  std::chrono::steady_clock::time_point repeats_due_{};
  bool flush_wanted_ = false;  // TakeBatch saw a Flush waiting

  // Lock order: join_mu_ before mu_ (Close holds join_mu_ while the thread,
  // which takes mu_, finishes).
  mutable Mutex mu_;
  std::condition_variable not_empty_;  // a record or the end request arrived
  std::condition_variable not_full_;   // room in the queue, or no more writing
  std::condition_variable progress_;   // a record was processed, or the thread ended
  std::deque<LogRecord> queue_ FL_GUARDED_BY(mu_);
  bool end_requested_ FL_GUARDED_BY(mu_) = false;
  bool thread_done_ FL_GUARDED_BY(mu_) = false;
  // What the writer thread is doing, so that LogWrite signals only when the
  // writer needs it: kIdle waits for a first record, kLingering lets a batch
  // gather, kBusy writes (it looks at the queue again before waiting).
  enum class WriterState { kBusy, kIdle, kLingering };
  WriterState writer_state_ FL_GUARDED_BY(mu_) = WriterState::kBusy;
  int flush_waiters_ FL_GUARDED_BY(mu_) = 0;
  // Repeats counted and not yet written (mirrors repeats_ > 0 for Flush).
  bool repeats_pending_ FL_GUARDED_BY(mu_) = false;
  uint64_t enqueued_ FL_GUARDED_BY(mu_) = 0;
  uint64_t processed_ FL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ FL_GUARDED_BY(mu_) = 0;

  Mutex join_mu_ FL_ACQUIRED_BEFORE(mu_);
  std::thread thread_ FL_GUARDED_BY(join_mu_);
};

// Flushes every live TimeFileLogWriter of the process (Flush with one shared
// deadline). True when all were done in time.
bool FlushAllFileWriters(std::chrono::steady_clock::time_point deadline);

// True when `text` matches the backup suffix `pattern` completely: %Y four
// digits, %m %d %H %M two digits each, any other character itself.
bool MatchesSuffixPattern(std::string_view pattern, std::string_view text);

}  // namespace fl::log
