/*
 * Moves log records from the calling threads to a rotated file through a bounded queue and one
 * background thread. LogWrite appends to the queue under mu_; Run repeatedly takes a batch,
 * rotates if that is due, folds repeated records into counts and writes the batch from one buffer.
 * The counters enqueued_ and processed_ connect both sides: Flush waits until the second reaches
 * the value the first had at its call. Create must set the schedule and open the file before it
 * starts the thread, because the file state has no lock. A process-wide list of weak pointers lets
 * FlushAllFileWriters reach the writers still alive.
 */
#include "log/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "utils/strformat.h"

namespace fl::log {
namespace {

// Ties a rotation unit to its length in seconds and its suffix per profile. A suffix has to be as
// fine as its unit, or several periods would share one backup name.
struct UnitSpec {
  char unit;
  int64_t interval;
  const char* agent_suffix;
  const char* worker_suffix;
};

constexpr UnitSpec kUnits[] = {
    {'M', 60, "%Y-%m-%d_%H-%M", "%Y%m%d%H%M"},
    {'H', 3600, "%Y-%m-%d_%H", "%Y%m%d%H"},
    {'D', 86400, "%Y-%m-%d", "%Y%m%d"},
};

std::string ErrnoText(int err) { return std::strerror(err); }

bool PathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string LocalSuffix(const std::string& pattern, int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, pattern.c_str(), &tm);
  return std::string(buf, n);
}

// Live writers, for FlushAll. Never destroyed: the at-exit flush runs after
// static objects may have started to go away.
struct Registry {
  Mutex mu;
  std::vector<std::weak_ptr<TimeFileLogWriter>> writers FL_GUARDED_BY(mu);
};

Registry& Writers() {
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

}  // namespace

// Prune relies on the match being complete, so that it deletes only names shaped like a rotation's
// own. The pattern %Y%m%d%H takes exactly ten digits: a twelve-digit minute suffix, or ten digits
// followed by ".gz", leaves text over and fails.
bool MatchesSuffixPattern(std::string_view pattern, std::string_view text) {
  size_t t = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    size_t digits = 0;
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      char c = pattern[i + 1];
      if (c == 'Y') digits = 4;
      if (c == 'm' || c == 'd' || c == 'H' || c == 'M') digits = 2;
    }
    if (digits > 0) {
      for (size_t k = 0; k < digits; ++k, ++t) {
        if (t >= text.size() || !std::isdigit(static_cast<unsigned char>(text[t]))) return false;
      }
      ++i;
      continue;
    }
    if (t >= text.size() || text[t] != pattern[i]) return false;
    ++t;
  }
  return t == text.size();
}

TimeFileLogWriter::TimeFileLogWriter(TimeFileLogWriterOptions options)
    : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = SystemClock();
  if (options_.error_out == nullptr) options_.error_out = stderr;
  // A capacity of 0 would make the queue count as full while empty, and a blocking caller would
  // wait for room that never comes.
  if (options_.buffer_length < 1) options_.buffer_length = 1;
  std::transform(options_.unit.begin(), options_.unit.end(), options_.unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
}

TimeFileLogWriter::~TimeFileLogWriter() { Close(); }

std::string TimeFileLogWriter::ErrorLine(const std::string& text) const {
  const char* fmt = options_.profile == Profile::kAgent ? "NewTimeFileLogWriter(%q): %s\n"
                                                        : "FileLogWriter(%q): %s\n";
  return Sprintf(fmt, options_.filename, text);
}

void TimeFileLogWriter::ReportError(const std::string& text) {
  std::string line = ErrorLine(text);
  std::fwrite(line.data(), 1, line.size(), options_.error_out);
  std::fflush(options_.error_out);
}

void TimeFileLogWriter::Note(const std::string& text, int64_t now) {
  if (now < next_note_) return;
  next_note_ = now + kNoteInterval;
  ReportError(text);
}

Result<std::shared_ptr<TimeFileLogWriter>> TimeFileLogWriter::Create(
    TimeFileLogWriterOptions options) {
  std::shared_ptr<TimeFileLogWriter> w(new TimeFileLogWriter(std::move(options)));

  auto fail = [&w](const std::string& text) -> Status {
    w->ReportError(text);
    std::string line = w->ErrorLine(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return Status::Error(std::move(line));
  };

  const UnitSpec* unit_def = nullptr;
  for (const auto& u : kUnits) {
    if (w->options_.unit.size() == 1 && w->options_.unit[0] == u.unit) unit_def = &u;
  }
  if (unit_def == nullptr) return fail(Sprintf("invalid rotate unit: %q", w->options_.unit));
  w->interval_ = unit_def->interval;
  w->suffix_ = w->options_.profile == Profile::kAgent ? unit_def->agent_suffix : unit_def->worker_suffix;

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(w->options_.filename, ec);
  if (ec || w->options_.filename.empty()) {
    return fail(Sprintf("abs path %q: %s", w->options_.filename,
                        ec ? ec.message() : std::string("empty file name")));
  }
  w->abs_path_ = abs.lexically_normal().string();

  // The first rotation compares against a schedule that starts at the last
  // write of an existing file, so a file left from an earlier period is moved
  // away before anything new is appended to it.
  int64_t start = w->options_.clock->NowUnix();
  struct stat st {};
  if (::stat(w->abs_path_.c_str(), &st) == 0) start = static_cast<int64_t>(st.st_mtime);
  // IntRotate reads this value to decide whether an existing file must move, so it has to be
  // stored first.
  w->next_rotate_.store(w->NextRotateFrom(start));

  Status rs = w->IntRotate();
  if (!rs.ok()) return fail(rs.ToString());

  // The thread gets a plain pointer: a shared one would keep the writer alive, and the destructor,
  // which ends the thread, would not run.
  TimeFileLogWriter* raw = w.get();
  {
    MutexLock l(w->join_mu_);
    w->thread_ = std::thread([raw] { raw->Run(); });
  }
  {
    Registry& reg = Writers();
    MutexLock l(reg.mu);
    reg.writers.erase(std::remove_if(reg.writers.begin(), reg.writers.end(),
                                     [](const auto& p) { return p.expired(); }),
                      reg.writers.end());
    reg.writers.push_back(w);
  }
  return w;
}

// With an interval of 3600 and a start of 7300, the agent gets 10900 and the worker 10800, a whole
// multiple. Division truncates toward zero, so a negative start needs the step down: -1 gives q =
// -1 and a next rotation at 0 rather than 3600.
int64_t TimeFileLogWriter::NextRotateFrom(int64_t start) const {
  if (options_.profile == Profile::kAgent) return start + interval_;
  int64_t q = start / interval_;
  if (start < 0 && start % interval_ != 0) --q;
  return (q + 1) * interval_;
}

Status TimeFileLogWriter::IntRotate() {
  const int64_t now = options_.clock->NowUnix();
  const int64_t due = next_rotate_.load();
  std::string moved_to;  // the backup the live file went to, if it moved
  if (now >= due && PathExists(abs_path_)) {
    // The name comes from the start of the period that is ending, not from the current time. For a
    // worker with hourly rotation due at 10800 it is the local hour of second 7200, even if the
    // first record after the boundary arrives much later.
    std::string backup = abs_path_ + "." + LocalSuffix(suffix_, due - interval_);
    bool move = true;
    if (PathExists(backup)) {
      if (options_.profile == Profile::kAgent) {
        if (::unlink(backup.c_str()) != 0) {
          return Status::Error(
              Sprintf("Rotate: %s\n", Sprintf("remove %s: %s", backup, ErrnoText(errno))));
        }
      } else {
        // The worker keeps the earlier backup and goes on appending to the
        // live file.
        move = false;
      }
    }
    if (move) {
      if (::rename(abs_path_.c_str(), backup.c_str()) != 0) {
        return Status::Error(Sprintf(
            "Rotate: %s\n", Sprintf("rename %s %s: %s", abs_path_, backup, ErrnoText(errno))));
      }
      moved_to = std::move(backup);
    }
  }

  // The old file stays open until the new one is: when no new file can be
  // opened, the live file is put back and records keep going to it.
  int fd = ::open(abs_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (!moved_to.empty()) ::rename(moved_to.c_str(), abs_path_.c_str());
    return Status::Error(Sprintf("open %s: %s", abs_path_, ErrnoText(err)));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;

  if (options_.backup_count > 0) Prune();

  int64_t next = NextRotateFrom(now);
  while (next <= now) next += interval_;
  next_rotate_.store(next);
  return Status::OK();
}

// Runs after each successful rotation, Create's included, and only with a positive backup_count,
// which the casts to size_t depend on. If the directory cannot be read, nothing is removed until a
// later rotation tries again.
void TimeFileLogWriter::Prune() {
  std::filesystem::path p(abs_path_);
  const std::string dir = p.parent_path().string();
  const std::string prefix = p.filename().string() + ".";
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> backups;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
        MatchesSuffixPattern(suffix_, name.substr(prefix.size()))) {
      backups.emplace_back(name);
    }
  }
  ::closedir(d);
  if (backups.size() <= static_cast<size_t>(options_.backup_count)) return;
  // The suffixes run from the year down to the hour, so byte order is
  // chronological order.
  std::sort(backups.begin(), backups.end());
  size_t remove = backups.size() - static_cast<size_t>(options_.backup_count);
  for (size_t i = 0; i < remove; ++i) {
    std::string full = dir + "/" + backups[i];
    ::unlink(full.c_str());  // a backup that cannot be removed is tried again next time
  }
}

void TimeFileLogWriter::LogWrite(const LogRecord& record) {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  if (end_requested_ || thread_done_) {
    ++dropped_;
    return;
  }
  if (queue_.size() >= options_.buffer_length) {
    if (!options_.blocking) {
      ++dropped_;
      return;
    }
    not_full_.wait(l, [this] {
      mu_.AssertHeld();
      return queue_.size() < options_.buffer_length || end_requested_ || thread_done_;
    });
    if (end_requested_ || thread_done_) {
      ++dropped_;
      return;
    }
  }
  queue_.push_back(record);
  // Records refused above are not counted here, so processed_ can catch up with this number and
  // Flush can finish.
  ++enqueued_;
  // A busy writer needs no signal, since it checks the queue under mu_ before it waits. With the
  // default capacity of 1024 a lingering writer is woken at 256 records; with a capacity of 100,
  // at 100, so blocked callers need not sit out the linger.
  if (writer_state_ == WriterState::kIdle ||
      (writer_state_ == WriterState::kLingering && queue_.size() >= BatchGoal())) {
    not_empty_.notify_one();
  }
}

bool TimeFileLogWriter::TakeBatch(std::vector<LogRecord>* batch) {
  batch->clear();
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  // A pending count of repeats is written when its interval has passed or a
  // Flush waits for it, even with nothing queued.
  auto repeats_wanted = [this] {
    mu_.AssertHeld();
    return repeats_ > 0 && flush_waiters_ > 0;
  };
  if (queue_.empty() && !end_requested_ && !repeats_wanted()) {
    writer_state_ = WriterState::kIdle;
    auto woken = [this, &repeats_wanted] {
      mu_.AssertHeld();
      return !queue_.empty() || end_requested_ || repeats_wanted();
    };
    // With repeats counted, the wait is bounded by repeats_due_. Reaching that time with an empty
    // queue yields an empty batch, which makes Run write the counts.
    if (repeats_ > 0) {
      not_empty_.wait_until(l, repeats_due_, woken);
    } else {
      not_empty_.wait(l, woken);
    }
  }
  // Copied under mu_ so that Run can use it without the lock; read again after the linger, because
  // a Flush may have arrived in between.
  flush_wanted_ = flush_waiters_ > 0;
  if (queue_.empty()) {
    writer_state_ = WriterState::kBusy;
    // End requested and everything before it written; or only the count of
    // repeats to write.
    return !end_requested_;
  }
  if (queue_.size() < BatchGoal() && !end_requested_ && flush_waiters_ == 0) {
    writer_state_ = WriterState::kLingering;
    not_empty_.wait_for(l, kLinger, [this] {
      mu_.AssertHeld();
      return queue_.size() >= BatchGoal() || end_requested_ || flush_waiters_ > 0;
    });
    flush_wanted_ = flush_waiters_ > 0;
  }
  writer_state_ = WriterState::kBusy;
  while (!queue_.empty() && batch->size() < kMaxBatch) {
    batch->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  not_full_.notify_all();
  return true;
}

void TimeFileLogWriter::AppendRecord(const LogRecord& rec,
                                     std::chrono::steady_clock::time_point now, std::string* text) {
  if (CollapseRepeats()) {
    for (size_t i = 0; i < recent_count_; ++i) {
      Recent& r = recent_[i];
      // Lengths first, then the message (where different lines differ,
      // mostly early), then the rest.
      if (rec.message.size() == r.record.message.size() && rec.message == r.record.message &&
          rec.level == r.record.level && rec.source == r.record.source) {
        // The first repeat of a run sets the deadline and later ones do not move it; otherwise a
        // steady stream of repeats could stay unwritten indefinitely.
        if (repeats_++ == 0) repeats_due_ = now + options_.repeat_interval;
        ++r.repeats;
        r.last_seq = ++repeat_seq_;
        r.last_repeat = rec.created;
        return;
      }
    }
    // The counts go out before the new record's line and before the oldest slot is overwritten,
    // which would lose its count. For the messages open, fail, open, fail, open, done the file
    // gets open, fail, fail, open (repeated 2 times), done.
    AppendRepeats(text);
    // The oldest slot takes this record, reusing its buffers.
    Recent& r = recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % kRecentLines;
    if (recent_count_ < kRecentLines) ++recent_count_;
    r.record.level = rec.level;
    r.record.source.assign(rec.source);
    r.record.message.assign(rec.message);
    r.repeats = 0;
  }
  *text += FormatLogRecord(options_.format, rec, options_.profile);
}

void TimeFileLogWriter::AppendRepeats(std::string* text) {
  if (repeats_ == 0) return;
  // In the order of their last repeats (an insertion sort of at most
  // kRecentLines entries).
  std::array<Recent*, kRecentLines> counted{};
  size_t n = 0;
  for (size_t i = 0; i < recent_count_; ++i) {
    if (recent_[i].repeats == 0) continue;
    size_t at = n++;
    for (; at > 0 && counted[at - 1]->last_seq > recent_[i].last_seq; --at) {
      counted[at] = counted[at - 1];
    }
    counted[at] = &recent_[i];
  }
  LogRecord line;
  for (size_t i = 0; i < n; ++i) {
    Recent& r = *counted[i];
    line.level = r.record.level;
    line.created = r.last_repeat;
    line.source = r.record.source;
    line.message = r.record.message;
    if (r.repeats > 1) line.message += Sprintf(" (repeated %d times)", r.repeats);
    *text += FormatLogRecord(options_.format, line, options_.profile);
    r.repeats = 0;
  }
  repeats_ = 0;
}

void TimeFileLogWriter::MaybeRotate(int64_t now) {
  if (fd_ >= 0 && now < next_rotate_.load()) return;
  if (now < retry_at_) return;
  Status rs = IntRotate();
  if (rs.ok()) {
    if (episode_failures_ > 0) {
      ReportError(Sprintf("logging resumed after %d failed rotation attempts; %d records dropped",
                          episode_failures_, episode_dropped_));
    }
    episode_failures_ = 0;
    episode_dropped_ = 0;
    retry_delay_ = 0;
    retry_at_ = 0;
    return;
  }
  ++episode_failures_;
  rotation_failures_.fetch_add(1);
  // The delays run 1, 2, 4, 8, 16, 32 and then 60 seconds, as the cap cuts 64. A failure at second
  // 100 blocks attempts until 101, and another at 101 blocks them until 103.
  retry_delay_ = retry_delay_ == 0 ? kFirstRetryDelay : std::min(2 * retry_delay_, kMaxRetryDelay);
  retry_at_ = now + retry_delay_;
  // A file whose name is gone (its directory was removed) takes records that
  // nobody can read: count them as dropped instead.
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Note(rs.ToString(), now);
}

// A write may take only part of the buffer, so the loop goes on from the offset reached. A result
// of 0 sets no errno and could repeat forever, so it is reported as EIO. On false, Run counts the
// whole batch as dropped.
bool TimeFileLogWriter::WriteLine(const std::string& line, int64_t now) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Note(Sprintf("write %s: %s", abs_path_, ErrnoText(n < 0 ? errno : EIO)), now);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void TimeFileLogWriter::Run() {
  std::vector<LogRecord> batch;
  std::string text;
  while (TakeBatch(&batch)) {
    // Read after TakeBatch returns, since that wait can last indefinitely. One rotation check
    // covers the batch, so its records all go to the same file.
    const int64_t now = options_.clock->NowUnix();
    const auto steady_now = std::chrono::steady_clock::now();
    MaybeRotate(now);
    bool written = false;
    if (fd_ >= 0) {
      text.clear();
      for (const LogRecord& rec : batch) AppendRecord(rec, steady_now, &text);
      if (repeats_ > 0 && (flush_wanted_ || steady_now >= repeats_due_)) AppendRepeats(&text);
      written = WriteLine(text, now);
    } else {
      episode_dropped_ += batch.size();
      // Nothing can be written: the counts go with the records.
      for (Recent& r : recent_) r.repeats = 0;
      repeats_ = 0;
    }
    MutexLock l(mu_);
    if (!written) dropped_ += batch.size();
    // Dropped batches count as processed too; otherwise Flush would wait for them until its
    // deadline.
    processed_ += batch.size();
    repeats_pending_ = repeats_ > 0;
    progress_.notify_all();
  }

  if (fd_ >= 0) {
    text.clear();
    AppendRepeats(&text);
    if (!text.empty()) WriteLine(text, options_.clock->NowUnix());
    ::close(fd_);
    fd_ = -1;
  }
  MutexLock l(mu_);
  repeats_pending_ = false;
  thread_done_ = true;
  not_full_.notify_all();
  progress_.notify_all();
}

// The flag turns new records away, while the thread still drains the queue before it ends. mu_ is
// released before the join because the thread needs it to finish; join_mu_ makes concurrent
// callers take turns, and a later one finds nothing to join.
void TimeFileLogWriter::Close() {
  {
    MutexLock l(mu_);
    end_requested_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  MutexLock j(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool TimeFileLogWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  const uint64_t target = enqueued_;
  auto done = [&] {
    mu_.AssertHeld();
    // A record counted as a repeat is processed but its count is not yet in the file, hence the
    // second condition. An ended thread also counts as done.
    return (processed_ >= target && !repeats_pending_) || thread_done_;
  };
  if (done()) return true;
  // Raised under mu_ before the signal: a busy writer misses the signal but sees this count before
  // it waits again. Several callers may flush at once, so a flag would not do.
  ++flush_waiters_;
  not_empty_.notify_one();  // a lingering writer takes its batch now
  const bool ok = progress_.wait_until(l, deadline, done);
  --flush_waiters_;
  return ok;
}

uint64_t TimeFileLogWriter::dropped() const {
  MutexLock l(mu_);
  return dropped_;
}

bool TimeFileLogWriter::stopped() const {
  MutexLock l(mu_);
  return thread_done_;
}

bool FlushAllFileWriters(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<TimeFileLogWriter>> live;
  {
    Registry& reg = Writers();
    MutexLock l(reg.mu);
    for (const auto& wp : reg.writers) {
      // The shared pointers keep these writers alive after reg.mu is released, so a slow flush
      // does not hold up Create in another thread.
      if (auto w = wp.lock()) live.push_back(std::move(w));
    }
  }
  bool all = true;
  // Flush stands before && so that a writer is still flushed after an earlier one has missed the
  // deadline.
  for (const auto& w : live) all = w->Flush(deadline) && all;
  return all;
}

}  // namespace fl::log
