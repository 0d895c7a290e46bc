// AgentGenerator: the dispatch loop. Each round hands the ready records, one
// by one in list order and only inside their daily windows, to
// Agent.DispatchConcurrency consumers (the round's thread and the threads
// of a pool made once); a consumer empties the record's buffer into the
// task manager and refills it from the slice file, reopened and positioned
// at the checkpoint. A consumer that throws ends that record's turn only.
//
// Pacing: while some record's buffer keeps refilling (its slice has lines
// waiting), rounds follow one another at once, sharing one list refresh per
// round pause. A record refused by the task manager waits, holding its
// buffer lock, until the refusing limit would admit again (the quota's
// allowance has grown enough; the pool has drained to half), at most the
// refusal pause; when the limit lifted in that time the next round follows
// at once. Only rounds that moved nothing, or whose refusals did not lift,
// end in the round pause.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>

#include "agent/slice_line.h"
#include "agent/task_generator.h"
#include "common/metrics.h"
#include "log/log.h"
#include "utils/strformat.h"
#include "utils/thread_pool.h"

namespace fl::agent {
namespace {

log::Logger& Log() { return log::AgentLogger(); }

// Reads a slice file line by line through a 4096-byte buffer. A line is
// everything up to a line feed, or up to the end of the file for a last
// line without one. Lines longer than kMaxSliceLineBytes are not held: the
// reader skips to their end and reports them as over-long.
class LineReader {
 public:
  enum Outcome { kLine, kEof, kError };

  explicit LineReader(int fd) : fd_(fd) {}

  // On kLine: `line` (valid until the next call), `raw_length` (bytes the
  // line took in the file, its line feed included) and `overlong`.
  Outcome Next(std::string_view* line, int64_t* raw_length, bool* overlong, Status* error) {
    held_.clear();
    int64_t raw = 0;
    bool too_long = false;
    bool any = false;
    while (true) {
      if (pos_ == end_) {
        if (eof_) {
          if (!any) return kEof;
          break;  // a last line without a line feed
        }
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          *error = Status::Error(std::strerror(errno));
          return kError;
        }
        if (n == 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', end_ - pos_);
      size_t chunk = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : end_ - pos_;
      raw += static_cast<int64_t>(chunk);
      pos_ += chunk;
      if (lf != nullptr) {
        ++raw;
        ++pos_;
        if (held_.empty() && !too_long && chunk <= kMaxSliceLineBytes) {
          // The whole line lies in the buffer: no copy.
          *line = std::string_view(start, chunk);
          *raw_length = raw;
          *overlong = false;
          return kLine;
        }
      }
      if (!too_long) {
        if (held_.size() + chunk > kMaxSliceLineBytes) {
          too_long = true;
          held_.append(start, std::min(chunk, kMaxSliceLineBytes - held_.size()));
        } else {
          held_.append(start, chunk);
        }
      }
      if (lf != nullptr) break;
    }
    *line = held_;
    *raw_length = raw;
    *overlong = too_long;
    return kLine;
  }

 private:
  const int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string held_;
};

// The line starting at byte `start` of `fd` (without its line feed), read
// without moving the file position; at most kMaxSliceLineBytes + 1 bytes.
Result<std::string> ReadLineAt(int fd, int64_t start) {
  std::string line;
  char buf[4096];
  for (int64_t at = start; line.size() <= kMaxSliceLineBytes;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(std::strerror(errno));
    }
    if (n == 0) break;
    const void* lf = std::memchr(buf, '\n', static_cast<size_t>(n));
    const size_t len =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - buf) : static_cast<size_t>(n);
    line.append(buf, len);
    if (lf != nullptr) break;
    at += n;
  }
  return line;
}

// Minute of the local day of `t`.
int LocalMinute(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

}  // namespace

void AgentGenerator::TaskGeneratorLoop() {
  Log().Info("task genenrator loop start");
  while (!stop_.load()) DispatchStep();
}

std::chrono::milliseconds AgentGenerator::DispatchStep() {
  using std::chrono::milliseconds;
  const auto now = options_.clock->Now();
  // Rounds that follow one another at once share one list refresh per
  // round_pause, so the control plane is asked no more often than when
  // every round ended in the full pause.
  const bool refresh = refresh_next_ || !last_refresh_ || now < *last_refresh_ ||
                       now - *last_refresh_ >= options_.round_pause;
  if (refresh) last_refresh_ = now;
  DispatchRound round = Dispatch(refresh);
  if (stop_.load()) return milliseconds::zero();
  const milliseconds pause = PauseAfter(round);
  refresh_next_ = pause >= options_.round_pause || round.ready == 0;
  Pause(pause);
  return pause;
}

std::chrono::milliseconds AgentGenerator::PauseAfter(const DispatchRound& round) const {
  using std::chrono::milliseconds;
  if (round.ready == 0) return options_.idle_pause;
  if (round.more) return milliseconds::zero();
  if (round.quota_reopens) {
    const auto wait = std::chrono::ceil<milliseconds>(
        *round.quota_reopens - task_manager_->flowControl().clock()->Now());
    return std::clamp(wait, milliseconds::zero(), options_.round_pause);
  }
  return options_.round_pause;
}

std::vector<std::shared_ptr<MigrationTaskInfo>> AgentGenerator::ReadyRecords() {
  std::vector<std::shared_ptr<MigrationTaskInfo>> ready;
  MutexLock l(mu_);
  for (const auto& [id, rec] : dispatchMap_) {
    MutexLock bl(rec->TaskBuffer.Mu);
    bool dispatching = !rec->DispcheckPoint.CurrentSliceDispatchDone;
    size_t buffered = rec->TaskBuffer.Transfer_task_buffer.size();
    if (rec->RunningStatus != common::MIGRATION_STATUS_PAUSE && (dispatching || buffered > 0)) {
      Log().Info("[task:%s] dispatch status %t, transfer task buffer len %d", id, dispatching,
                 buffered);
      ready.push_back(rec);
    }
  }
  Log().Info("local has %d tasks ready for dispatch", ready.size());
  return ready;
}

int AgentGenerator::DispatchOnce() { return Dispatch(true).ready; }

DispatchRound AgentGenerator::Dispatch(bool refresh) {
  const auto start = std::chrono::steady_clock::now();
  DispatchRound round;
  if (refresh) {
    if (Status st = updateDispatchTasks(); !st.ok()) {
      Log().Error("update dispatch tasks err: %s", st).IgnoreError();
    }
  }
  std::vector<std::shared_ptr<MigrationTaskInfo>> ready = ReadyRecords();
  round.ready = static_cast<int>(ready.size());
  if (ready.empty()) return round;
  Log().Info("agent ready for dispatch task num is %d", ready.size());
  RunRound(ready, &round);
  Log().Info("now the task manger info: %s", task_manager_->GetTaskPoolInfo());
  Log().Info("end of a round of dispatch tasks in %f seconds",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return round;
}

void AgentGenerator::RunRound(const std::vector<std::shared_ptr<MigrationTaskInfo>>& ready,
                              DispatchRound* round) {
  const int64_t concurrency = cfg_.Agent.DispatchConcurrency;
  if (concurrency < 1) {
    // Nobody would take a record from the hand-off: the round ends here.
    Log().Warn("Agent.DispatchConcurrency is %d: no record is dispatched", concurrency)
        .IgnoreError();
    return;
  }
  // The consumers are the round's own thread and up to concurrency - 1
  // threads of the consumer pool, made with the first round and kept; a
  // pool that could start fewer threads only makes the round narrower.
  if (consumers_ == nullptr) {
    consumers_ = std::make_unique<ThreadPool>(
        static_cast<size_t>(concurrency - 1), options_.start_thread, [](const Status& st) {
          Log().Warn("dispatch consumer not started: %s", st).IgnoreError();
        });
  }
  const int m = LocalMinute(options_.clock->Now());
  std::mutex turns_mu;
  std::vector<Turn> turns;
  // Records are taken in list order, each by one consumer.
  Status ended =
      consumers_->ParallelFor(ready.size(), static_cast<size_t>(concurrency), [&](size_t i) {
        MigrationTaskInfo& rec = *ready[i];
        int64_t start = 0;
        int64_t end = 0;
        {
          MutexLock bl(rec.TaskBuffer.Mu);
          start = rec.DailyStartTime;
          end = rec.DailyEndTime;
        }
        if (!InDailyWindow(start, end, m)) {
          Log().Info("[task:%s] now: [%d or %d] not in migrate section: [%d, %d]", rec.TaskId, m,
                     m - 1440, start, end);
          return;
        }
        Turn turn;
        try {
          turn = dispatchConsumer(rec);
        } catch (const std::exception& e) {
          // The record's turn ends here; the next round takes it up again.
          Log()
              .Error("[task:%s] dispatch ended by an exception: %s", rec.TaskId, e.what())
              .IgnoreError();
        } catch (...) {
          Log().Error("[task:%s] dispatch ended by an unknown exception", rec.TaskId).IgnoreError();
        }
        std::lock_guard<std::mutex> l(turns_mu);
        turns.push_back(turn);
      });
  if (!ended.ok()) Log().Error("dispatch round: %s", ended).IgnoreError();
  Pause(options_.consumer_end_pause);
  for (const Turn& t : turns) {
    round->more = round->more || t.more;
    if (t.quota_reopens && (!round->quota_reopens || *t.quota_reopens < *round->quota_reopens)) {
      round->quota_reopens = t.quota_reopens;
    }
  }
}

AgentGenerator::Turn AgentGenerator::dispatchConsumer(MigrationTaskInfo& r) {
  std::string name;
  {
    MutexLock bl(r.TaskBuffer.Mu);
    name = r.LocalTaskFileName;
    Log().Info("[task:%s] start to dispatch, local file: %s", r.TaskId, LocalPath(name));
    if (r.DispcheckPoint.CurrentSliceDispatchDone) {
      Log().Info("[task:%s] current slice has dispatched done", r.TaskId);
      return {};
    }
    if (r.DispcheckPoint.DispatchDone) {
      Log().Info("[task:%s] has been dispatched done", r.TaskId);
      return {};
    }
    if (r.RunningStatus != common::MIGRATION_STATUS_RUNNING) {
      Log().Info("[task:%s] running status is: %d not allow dispatch", r.TaskId, r.RunningStatus);
      return {};
    }
  }
  Turn turn;
  if (SendBuffer(r, &turn) != common::CODE_OK) return turn;

  std::string url;
  bool valid = false;
  {
    MutexLock bl(r.TaskBuffer.Mu);
    if (r.DispcheckPoint.CurrentSliceReadDone) {
      Log().Info("[task:%s] current slice read done", r.TaskId);
      if (r.TaskBuffer.HasDoneTask.empty()) r.DispcheckPoint.CurrentSliceDispatchDone = true;
      return {};
    }
    name = r.LocalTaskFileName;
    url = r.ListFileSliceURL;
    valid = r.IsListFileURLValid;
  }
  const std::string path = LocalPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && valid) {
    // The download runs without the buffer lock, so the update loop is not
    // held up by a slow slice server.
    Status st = downloadFile2Local(url, path);
    MutexLock bl(r.TaskBuffer.Mu);
    const bool same = r.ListFileSliceURL == url && r.LocalTaskFileName == name;
    if (!st.ok()) {
      Log()
          .Error("[task:%s] download object list file to local %s from %s err: %s", r.TaskId,
                 path, url, st)
          .IgnoreError();
      if (same) r.IsListFileURLValid = false;
      return {};
    }
    if (!same) {
      // The slice was moved to a new name meanwhile: this copy is stale.
      ::unlink(path.c_str());
      return {};
    }
    Log().Info("[task:%s] download object list file to local: %s success", r.TaskId, path);
    r.IsListFileURLValid = true;
  }
  generateTaskTolocalBuffer(r);
  // The buffer was emptied into the task manager and holds new lines now:
  // the slice has more to give at once, so the next round follows without
  // a pause.
  MutexLock bl(r.TaskBuffer.Mu);
  turn.more = !r.TaskBuffer.Transfer_task_buffer.empty();
  return turn;
}

common::MigrationErrorCodeType AgentGenerator::sendTaskTotaskManager(MigrationTaskInfo& r) {
  Turn ignored;
  return SendBuffer(r, &ignored);
}

common::MigrationErrorCodeType AgentGenerator::SendBuffer(MigrationTaskInfo& r, Turn* turn) {
  MutexLock bl(r.TaskBuffer.Mu);
  int64_t sent = 0;
  common::MigrationErrorCodeType code = common::CODE_OK;
  while (!stop_.load()) {
    Log().Debug("[task:%s] start to send migTask to taskManager", r.TaskId);
    Result<std::shared_ptr<common::TransferTask>> next = r.TaskBuffer.Next();
    if (!next.ok()) {
      Log().Debug("[task:%s] get local task buffer front error: %s", r.TaskId, next.status());
      break;
    }
    if ((*next)->ErrTask &&
        task_manager_->ReadTransferState(**next).Status == common::TASK_STATUS_SUCCESS) {
      // Refused when its line was read: finished already, never offered.
      r.TaskBuffer.Transfer_task_buffer.pop_front();
      continue;
    }
    common::CodeError ce = task_manager_->AddTask(*next);
    if (ce.code != common::CODE_OK) {
      // Pool full or quota reached (or any other refusal): the transfer
      // stays at the front and is offered again in a later round.
      Log().Info("[task:%s] add to task manger failed due to flow control, ret: %s, err: %s",
                 r.TaskId, common::StatusCodeName(ce.code), ce.error);
      // The pause holds the buffer lock, as every refusal pause does: the
      // record's lines keep their order and the progress count waits.
      *turn = RefusalPause(**next, ce.code);
      code = ce.code;
      break;
    }
    Log().Debug("[task:%s] %s add to task manager success", r.TaskId, (*next)->SrcObjectName);
    r.TaskBuffer.Transfer_task_buffer.pop_front();
    ++sent;
  }
  Log().Info("[task:%s] actual send %d tasks to taskManager", r.TaskId, sent);
  metrics::TransfersDispatched(r.TaskId, sent);
  return code;
}

AgentGenerator::Turn AgentGenerator::RefusalPause(const common::TransferTask& t,
                                                  common::MigrationErrorCodeType code) {
  using std::chrono::milliseconds;
  Turn turn;
  Clock& clock = *options_.clock;
  if (code == common::CODE_TASK_QUOTA_REACHED) {
    // The quota's allowance grows second by second: wait for the second in
    // which this transfer fits, so the allowance is used as it opens.
    const common::FlowControl& quota = task_manager_->flowControl();
    std::optional<int64_t> second = quota.EarliestAdmission(t);
    if (!second) {
      Pause(options_.refusal_pause);  // a zero quota: nothing to wait for
      return turn;
    }
    const std::chrono::system_clock::time_point reopens{std::chrono::seconds(*second)};
    const milliseconds wait = std::chrono::ceil<milliseconds>(reopens - quota.clock()->Now());
    if (wait <= options_.refusal_pause) {
      Pause(wait);
      turn.more = !stop_.load();
    } else {
      Pause(options_.refusal_pause);
      turn.quota_reopens = reopens;
    }
    return turn;
  }
  if (code == common::CODE_TASK_POOL_FULL) {
    // Offer again once the workers have drained half the queue, before it
    // runs dry, rather than after a fixed pause.
    constexpr milliseconds kPoll{20};
    const auto until = clock.Now() + options_.refusal_pause;
    while (!stop_.load()) {
      if (task_manager_->HasRoom()) {
        turn.more = true;
        return turn;
      }
      const auto now = clock.Now();
      if (now >= until) break;
      Pause(std::min(kPoll, std::chrono::ceil<milliseconds>(until - now)));
    }
    return turn;
  }
  Pause(options_.refusal_pause);
  return turn;
}

void AgentGenerator::generateTaskTolocalBuffer(MigrationTaskInfo& r) {
  MutexLock bl(r.TaskBuffer.Mu);
  Log().Info("[task:%s] generate task from local object list, and send to local buffer, read "
             "offset: %d",
             r.TaskId, r.DispcheckPoint.Offset);
  const std::string path = LocalPath(r.LocalTaskFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log().Error("[task:%s] open local file %s error: %s", r.TaskId, path, std::strerror(errno))
        .IgnoreError();
    return;
  }
  int64_t offset = std::max<int64_t>(r.DispcheckPoint.Offset, 0);
  const bool url_list = r.SrcDataProvider == "HTTP";
  if (url_list) NoteEarlierNames(r, fd, offset);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    Log().Error("[task:%s] read local file %s error: %s", r.TaskId, path, std::strerror(errno))
        .IgnoreError();
    ::close(fd);
    return;
  }
  LineReader reader(fd);
  int64_t made = 0;
  while (!stop_.load()) {
    std::string_view line;
    int64_t raw = 0;
    bool overlong = false;
    Status err;
    LineReader::Outcome o = reader.Next(&line, &raw, &overlong, &err);
    if (o == LineReader::kEof) {
      Log().Info("[task:%s] local object list file read EOF", r.TaskId);
      r.DispcheckPoint.CurrentSliceReadDone = true;
      r.SliceNames.Clear();  // no line of this slice is read again
      RemoveLocalFile(r.TaskId, r.LocalTaskFileName).IgnoreError();
      break;
    }
    if (o == LineReader::kError) {
      Log().Error("[task:%s] read local file %s error: %s", r.TaskId, path, err).IgnoreError();
      break;
    }
    const LineOrigin origin{fd, offset};
    offset += raw;
    Status st;
    if (overlong) {
      // Too long to be an object line: it becomes a failed transfer, so the
      // line is reported instead of silently dropped.
      Log()
          .Warn("[task:%s] line ending at offset %d is longer than %d bytes", r.TaskId, offset,
                kMaxSliceLineBytes)
          .IgnoreError();
      st = bufferTransfer(r, ObjectOfLine{std::string(line.substr(0, 1024)), true, "line too long"},
                          "", "", 0, offset);
    } else {
      std::optional<SliceLine> fields = ParseSliceLine(line);
      if (!fields) continue;
      st = processObjectTransfer(fields->object, fields->storage_class, fields->size, offset, r,
                                 &origin);
    }
    if (!st.ok()) {
      Log().Info("[task:%s] add task to local buffer err: %s", r.TaskId, st);
      break;
    }
    Log().Debug("[task:%s] read %s from local file with offset %d", r.TaskId, line, offset);
    r.DispcheckPoint.Offset = offset;
    r.SliceNames.noted_to = offset;
    ++made;
  }
  Log().Info("[task:%s] generate %d tasks to local buffer", r.TaskId, made);
  ::close(fd);
}

void AgentGenerator::NoteEarlierNames(MigrationTaskInfo& r, int fd, int64_t offset) {
  if (r.SliceNames.noted_to > offset) r.SliceNames.Clear();  // a position from elsewhere
  if (r.SliceNames.noted_to == offset) return;
  Log().Info("[task:%s] noting the destination names of the slice's lines from offset %d to %d",
             r.TaskId, r.SliceNames.noted_to, offset);
  int64_t at = r.SliceNames.noted_to;
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return;
  LineReader reader(fd);
  while (at < offset && !stop_.load()) {
    std::string_view line;
    int64_t raw = 0;
    bool overlong = false;
    Status err;
    if (reader.Next(&line, &raw, &overlong, &err) != LineReader::kLine) break;
    const int64_t start = at;
    at += raw;
    if (overlong) continue;
    std::optional<SliceLine> fields = ParseSliceLine(line);
    if (!fields) continue;
    ObjectOfLine obj = ObjectNameOfField(fields->object, /*url_list=*/true);
    if (!obj.err_task) r.SliceNames.Note(obj.name, fields->object, start);
  }
  r.SliceNames.noted_to = at;
}

std::string AgentGenerator::CheckDestinationName(MigrationTaskInfo& r, const std::string& name,
                                                 std::string_view url, const LineOrigin& origin) {
  const bool was_full = r.SliceNames.full();
  SliceNameIndex::Outcome o = r.SliceNames.Note(name, url, origin.line_start);
  if (!was_full && r.SliceNames.full()) {
    Log()
        .Warn(
            "[task:%s] %d destination names noted in this slice, the most kept: later names "
            "are checked against these only",
            r.TaskId, r.SliceNames.size())
        .IgnoreError();
  }
  if (o.verdict != SliceNameIndex::Verdict::kTaken) return {};
  // The hashes only point at the earlier line: confirm with the line itself.
  Result<std::string> earlier = ReadLineAt(origin.fd, o.earlier_line);
  if (!earlier.ok()) {
    return Sprintf("destination name %q is already taken by the line at byte %d of this slice",
                   name, o.earlier_line);
  }
  std::optional<SliceLine> fields = ParseSliceLine(*earlier);
  if (!fields) return {};
  ObjectOfLine other = ObjectNameOfField(fields->object, /*url_list=*/true);
  if (other.err_task || other.name != name || fields->object == url) return {};
  return Sprintf("destination name %q is already taken by %s in this slice", name,
                 UrlForLog(fields->object));
}

bool AgentGenerator::BufferFull(MigrationTaskInfo& r) {
  return static_cast<int64_t>(r.TaskBuffer.Transfer_task_buffer.size()) >
         r.TaskBuffer.LocalBufferTaskSize;
}

Status AgentGenerator::processObjectTransfer(std::string_view object,
                                             std::string_view storage_class, int64_t size,
                                             int64_t offset, MigrationTaskInfo& r,
                                             const LineOrigin* origin) {
  const bool url_list = r.SrcDataProvider == "HTTP";
  if (url_list) Log().Debug("[taskId:%s] this is an url file list task", r.TaskId);
  ObjectOfLine obj = ObjectNameOfField(object, url_list);
  if (!obj.error.empty()) {
    if (obj.err_task) {
      Log().Error("[taskid: %s] %s", r.TaskId, obj.error).IgnoreError();
    } else {
      Log().Warn("[taskId:%s] %s", r.TaskId, obj.error).IgnoreError();
    }
  }
  std::string refusal;
  if (url_list && origin != nullptr && !obj.err_task) {
    // A full buffer leaves the line to be read again: note nothing yet.
    if (BufferFull(r))
      return Status::Error(ErrorCode::kResourceExhausted, "the task buffer is full");
    refusal = CheckDestinationName(r, obj.name, object, *origin);
    if (!refusal.empty()) Log().Warn("[task:%s] %s", r.TaskId, refusal).IgnoreError();
  }
  return bufferTransfer(r, std::move(obj), url_list ? object : std::string_view(), storage_class,
                        size, offset, std::move(refusal));
}

Status AgentGenerator::bufferTransfer(MigrationTaskInfo& r, ObjectOfLine obj,
                                      std::string_view object_url, std::string_view storage_class,
                                      int64_t size, int64_t offset, std::string refusal) {
  if (BufferFull(r)) return Status::Error(ErrorCode::kResourceExhausted, "the task buffer is full");
  auto t = std::make_shared<common::TransferTask>();
  t->Type = common::MIGRATION_TASK_TYPE;
  t->SrcType = r.SrcType;
  t->SrcAkEncrypt = r.SrcAkEncrypt;
  t->SrcSkEncrypt = r.SrcSkEncrypt;
  t->SrcEndpoint = r.SrcEndpoint;
  t->SrcBucketName = r.SrcBucket;
  t->SrcRegion = r.SrcRegion;
  t->SrcStorageClass = std::string(storage_class);
  t->SrcObjectUrl = std::string(object_url);
  t->DstAkEncrypt = r.DstAkEncrypt;
  t->DstSkEncrypt = r.DstSkEncrypt;
  t->DstEndpoint = r.DstEndpoint;
  t->DstBucketName = r.DstBucket;
  t->DstRegion = r.DstRegion;
  t->DstAcl = r.DstAcl;
  t->DstStorageClass = r.DstStorageClass;
  t->DstBucketStorageClass = r.DstBucketStorageClass;
  t->DstPrefix = r.DstPrefix;
  t->Strategy = r.Strategy;
  t->SrcObjectName = obj.name;
  t->DstObjectName = std::move(obj.name);
  t->ObjectSize = size;
  t->EncryptionType = 1;
  t->MigTaskInfoId = r.TaskId;
  t->TaskCreatetime = options_.clock->NowUnix();
  t->TaskExpiretime = cfg_.Agent.TaskExpireTime;
  t->MaxRetryTime = cfg_.Agent.DispatchMaxRetryTimes;
  t->Offset = offset;
  t->ErrTask = obj.err_task || !refusal.empty();
  t->Status = common::TASK_STATUS_READY;
  t->Gen_transfer_id();
  if (!refusal.empty()) task_manager_->FailUnoffered(*t, std::move(refusal));
  return r.TaskBuffer.Add(std::move(t));
}

}  // namespace fl::agent
