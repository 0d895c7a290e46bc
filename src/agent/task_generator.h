// AgentGenerator: the agent's central object. It registers with the control
// plane and keeps one MigrationTaskInfo per assigned migration task (the
// dispatch map), turns the lines of each task's object-list slice into
// transfers for the task manager (dispatch loop), and reports progress with
// a gap-free checkpoint (update loop).
//
// Threads and locks, outermost first:
//   1. mu_ (the generator mutex) guards the dispatch map, the token and the
//      client. The map's membership changes only on the dispatch loop's
//      thread (list refresh, re-registration), between rounds; the update
//      loop and Stop take mu_ to read it.
//   2. each record's buffer lock (TaskBuffer.Mu) guards its buffer, its
//      done-list and every field of the record that changes after creation
//      (slice name and URL, checkpoint, flags, counters, window, running
//      status). Everyone reads and writes them under it.
//   3. the task manager's pool mutex and 4. its flow-control mutex are taken
//      inside (AddTask, ReadTransferState).
// The dispatch consumers hold a buffer lock (without mu_) while they fill or
// empty that buffer, including the pause after a refusal.
//
// Files: each record's current slice lives in Agent.DataPath under
// LocalTaskFileName, always a plain file name. Downloads go to a temporary
// name first and are renamed when complete, so a file under the slice's
// name is always a whole slice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/agent_client.h"
#include "agent/configure.h"
#include "agent/slice_line.h"
#include "agent/slice_name_index.h"
#include "common/errors.h"
#include "common/task.h"
#include "common/task_manager.h"
#include "qmx/http/http.h"
#include "utils/clock.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"
#include "utils/thread_pool.h"

namespace fl::agent {

// ---- records ----

struct ProcessedCount {
  int64_t TotalObjectCount = 0;
  int64_t TotalObjectBytes = 0;
  int64_t TotalFinishedCount = 0;
  int64_t TotalFailCount = 0;
};

struct DispatchCheckPoint {
  ProcessedCount DispatchProcessedCount;
  int64_t Offset = 0;  // read position in the current slice (bytes)
  bool DispatchDone = false;
  bool CurrentSliceReadDone = false;
  bool CurrentSliceDispatchDone = false;
};

struct SnapshotInfo {
  int64_t DispatchOffset = 0;  // checkpoint reported to the control plane
  bool DispatchDone = false;
};

// A migration task's transfers between its slice file and the task manager.
class TransferTaskBuffer {
 public:
  explicit TransferTaskBuffer(int64_t bound) : LocalBufferTaskSize(bound) {}

  // Appends `t` to both lists and counts it in its job's listed-transfers
  // metric; "the task buffer is full" when the buffer already holds more
  // than LocalBufferTaskSize transfers.
  Status Add(std::shared_ptr<common::TransferTask> t) FL_REQUIRES(Mu);
  // The first buffered transfer, or "the buffer is empty".
  Result<std::shared_ptr<common::TransferTask>> Next() const FL_REQUIRES(Mu);

  mutable Mutex Mu;
  // Made from the slice, not yet accepted by the task manager; line order.
  std::deque<std::shared_ptr<common::TransferTask>> Transfer_task_buffer FL_GUARDED_BY(Mu);
  // Every transfer of the current slice until the progress count took it;
  // line order. Bounded by the transfers in flight, not by the slice.
  std::deque<std::shared_ptr<common::TransferTask>> HasDoneTask FL_GUARDED_BY(Mu);
  const int64_t LocalBufferTaskSize;
};

// One migration task. The descriptive fields are written once by
// taskItem2TaskInfo and are constant afterwards; the rest is guarded by the
// buffer lock.
struct MigrationTaskInfo {
  explicit MigrationTaskInfo(int64_t buffer_bound) : TaskBuffer(buffer_bound) {}

  std::string TaskId;
  std::string Name;
  int64_t MigrationDone = 0;
  int32_t Strategy = 0;
  std::string SrcDataProvider;
  std::string SrcAkEncrypt, SrcSkEncrypt;
  std::string SrcBucket, SrcPrefix, SrcEndpoint, SrcRegion;
  std::string UrlList;
  std::string DstAkEncrypt, DstSkEncrypt;
  std::string DstBucket, DstPrefix, DstEndpoint, DstRegion, DstAcl, DstStorageClass,
      DstBucketStorageClass;
  int64_t BandWidth = 0;
  int64_t ListFileSliceIndex = 0;
  int32_t SrcType = 0;  // CloudType of the upper-cased provider

  TransferTaskBuffer TaskBuffer;

  int64_t RunningStatus FL_GUARDED_BY(TaskBuffer.Mu) = 0;
  int64_t DailyStartTime FL_GUARDED_BY(TaskBuffer.Mu) = 0;
  int64_t DailyEndTime FL_GUARDED_BY(TaskBuffer.Mu) = 0;
  std::string ListFileSliceURL FL_GUARDED_BY(TaskBuffer.Mu);
  bool IsListFileURLValid FL_GUARDED_BY(TaskBuffer.Mu) = true;
  std::string LocalTaskFileName FL_GUARDED_BY(TaskBuffer.Mu);
  DispatchCheckPoint DispcheckPoint FL_GUARDED_BY(TaskBuffer.Mu);
  SnapshotInfo SnapShotCheckPoint FL_GUARDED_BY(TaskBuffer.Mu);
  // URL lists: the destination names given by the current slice's lines
  // (see slice_name_index.h). Emptied when the slice has been read to its
  // end and when a new slice is installed.
  SliceNameIndex SliceNames FL_GUARDED_BY(TaskBuffer.Mu);

  // Failed objects counted by the update loop and not yet carried by an
  // update the control plane accepted, oldest first. Each update sends them
  // all; an accepted one removes those it carried.
  std::vector<FailedTaskItem> UnsentFailed FL_GUARDED_BY(TaskBuffer.Mu);
};

// ---- helpers ----

// Whether minute-of-day `m` (0..1439) lies in the daily window [start, end]
// (minutes, inclusive), where a window that crosses midnight has a negative
// start: true when start <= m <= end or start <= m - 1440 <= end.
bool InDailyWindow(int64_t start, int64_t end, int m);

// A control-plane file name as a plain name inside the data directory: its
// last path element. Empty for a name that has none usable (empty, ".",
// "..", ending in "/", or holding a NUL byte).
std::string PlainFileName(std::string_view name);

// Options of a generator. The defaults are the production values; tests
// shorten the pauses here.
struct GeneratorOptions {
  // After a dispatch round that left no record able to move more at once,
  // and the least time between two list refreshes.
  std::chrono::milliseconds round_pause{10000};
  std::chrono::milliseconds idle_pause{5000};      // when no record is ready
  std::chrono::milliseconds update_pause{10000};   // between update passes
  // Longest pause after a task-manager refusal; it ends earlier once the
  // refusing limit would admit again.
  std::chrono::milliseconds refusal_pause{2000};
  std::chrono::milliseconds consumer_end_pause{50};
  // Starts the dispatch consumer threads (tests make it fail).
  ThreadStarter start_thread = StartThread;
  // Wall clock of the daily window, of transfer creation times and of the
  // dispatch pacing.
  Clock* clock = SystemClock();
  // The loops' pauses go through clock->SleepFor instead of waiting in
  // real time (Stop cannot cut them short then). For tests with a
  // FakeClock, which advances at once.
  bool pause_on_clock = false;
  // Options of the control-plane client (Server.Path is set from the
  // configuration).
  AgentClientOptions client;
};

// What one dispatch round found, for the pause before the next round.
struct DispatchRound {
  int ready = 0;  // records ready for dispatch
  // Some record can move more transfers at once: its consumer emptied the
  // buffer into the task manager and refilled it from the slice, or the
  // limit that refused it would admit again by the end of the refusal
  // pause.
  bool more = false;
  // The earliest moment (on the quota's clock) at which a quota refusal of
  // this round would be admitted, when that lies beyond the refusal pause.
  std::optional<std::chrono::system_clock::time_point> quota_reopens;
};

// ---- the generator ----

class AgentGenerator {
 public:
  // `cfg` (validated), `task_manager` and `downloads` must outlive the
  // generator.
  AgentGenerator(const Configure& cfg, common::TaskManager* task_manager,
                 qmx::http::Client* downloads, GeneratorOptions options = {});
  AgentGenerator(const AgentGenerator&) = delete;
  AgentGenerator& operator=(const AgentGenerator&) = delete;

  // Lifecycle (task_generator.cc).
  // Creates the client and registers (loadTaskList).
  Status init() FL_EXCLUDES(mu_);
  // The initialization call; fills the dispatch map and the token.
  Status loadTaskList() FL_REQUIRES(mu_);
  // Token expired: drops every record and its file, then registers again.
  Status reLoadTaskList() FL_EXCLUDES(mu_);
  // The list refresh at the start of every dispatch round.
  Status updateDispatchTasks() FL_EXCLUDES(mu_);
  // Sets stop, signs off and removes the local slice files. Safe to call
  // more than once; wakes the loops from their pauses.
  Status Stop() FL_EXCLUDES(mu_);
  std::shared_ptr<MigrationTaskInfo> taskItem2TaskInfo(const TaskInfoItem& item);
  // "scheme://host/name?query" -> name; otherwise "the url not format".
  static Result<std::string> GenFileNameFromUrl(std::string_view url);
  static std::string GenMigrationTaskFileName(const MigrationTaskInfo& record);
  // Downloads `url` to `path` (through a temporary file in the same
  // directory, renamed on success).
  Status downloadFile2Local(const std::string& url, const std::string& path);

  // Dispatch (dispatch.cc).
  // Runs until Stop: DispatchStep after DispatchStep.
  void TaskGeneratorLoop();
  // One pass of the loop: a round (with the list refresh when due: at the
  // first pass, after a full pause, or once round_pause has passed since
  // the previous refresh), then the pause that PauseAfter gives. Returns
  // that pause.
  std::chrono::milliseconds DispatchStep();
  // The pause after `round`: idle_pause when no record was ready; none when
  // some record can move more at once; until the quota reopens when a quota
  // refusal was the only obstacle left (at most round_pause); round_pause
  // otherwise (nothing moved; every record refused, paused or outside its
  // window).
  std::chrono::milliseconds PauseAfter(const DispatchRound& round) const;
  // One round without its pause: the list refresh when `refresh`, then,
  // when some record is ready, a round of the producer and its consumers.
  DispatchRound Dispatch(bool refresh);
  // Dispatch(true); returns the number of ready records.
  int DispatchOnce();
  common::MigrationErrorCodeType sendTaskTotaskManager(MigrationTaskInfo& record)
      FL_EXCLUDES(record.TaskBuffer.Mu);
  void generateTaskTolocalBuffer(MigrationTaskInfo& record) FL_EXCLUDES(record.TaskBuffer.Mu);
  // Where a line was read: the open slice file and the line's first byte.
  struct LineOrigin {
    int fd = -1;
    int64_t line_start = 0;
  };
  // Makes and buffers the transfer of one line. In a URL-list task, with
  // the line's `origin`, a line whose destination name an earlier line of
  // the slice gave to another URL is refused: its transfer is finished as
  // failed at once ("destination name %q is already taken by %s in this
  // slice") and never offered to the task manager. The same URL listed
  // again is copied again.
  Status processObjectTransfer(std::string_view object, std::string_view storage_class,
                               int64_t size, int64_t offset, MigrationTaskInfo& record,
                               const LineOrigin* origin = nullptr)
      FL_REQUIRES(record.TaskBuffer.Mu);

  // Progress (progress.cc).
  // Runs until Stop: count, update call, pause.
  void TaskUpdateLoop();
  // One pass of the loop without its pause.
  void UpdateOnce();
  std::vector<UpdateTaskReqItem> updateDispatchCheckPoint() FL_EXCLUDES(mu_);
  Status taskUpdate(const std::vector<UpdateTaskReqItem>& items) FL_EXCLUDES(mu_);

  // Observers.
  bool stopped() const { return stop_.load(); }
  std::shared_ptr<MigrationTaskInfo> Find(const std::string& task_id) const FL_EXCLUDES(mu_);
  std::vector<std::string> TaskIds() const FL_EXCLUDES(mu_);
  std::string agentToken() const FL_EXCLUDES(mu_);
  const Configure& cfg() const { return cfg_; }

 private:
  // Path of a slice file name inside Agent.DataPath.
  std::string LocalPath(const std::string& file_name) const;
  // Deletes a record's local file (a missing file counts as deleted).
  Status RemoveLocalFile(const std::string& task_id, const std::string& file_name);
  // A fresh 10-character suffix never handed out before by this process.
  std::string NewSuffix();
  // Sleeps `d` or until Stop.
  void Pause(std::chrono::milliseconds d);
  // How one consumer's turn with a record ended.
  struct Turn {
    bool more = false;  // as DispatchRound::more, for this record
    std::optional<std::chrono::system_clock::time_point> quota_reopens;
  };
  // Empties the record's buffer into the task manager (the body of
  // sendTaskTotaskManager); on a refusal fills `turn` from RefusalPause.
  common::MigrationErrorCodeType SendBuffer(MigrationTaskInfo& record, Turn* turn)
      FL_EXCLUDES(record.TaskBuffer.Mu);
  // The pause after the task manager refused `t` with `code`, taken with
  // the record's buffer lock held: until the quota would admit `t` or the
  // pool has room again, at most refusal_pause. Says whether that limit
  // lifted in time, or when a quota reopens later.
  Turn RefusalPause(const common::TransferTask& t, common::MigrationErrorCodeType code);
  // The records ready for dispatch (running status not paused, slice not
  // dispatched done or buffer not empty).
  std::vector<std::shared_ptr<MigrationTaskInfo>> ReadyRecords() FL_EXCLUDES(mu_);
  void RunRound(const std::vector<std::shared_ptr<MigrationTaskInfo>>& ready,
                DispatchRound* round);
  Turn dispatchConsumer(MigrationTaskInfo& record);
  // Makes one transfer of `record` and adds it to the buffer; with a
  // `refusal`, the transfer is finished as failed with that text instead
  // of waiting to be offered.
  Status bufferTransfer(MigrationTaskInfo& record, ObjectOfLine object, std::string_view object_url,
                        std::string_view storage_class, int64_t size, int64_t offset,
                        std::string refusal = {}) FL_REQUIRES(record.TaskBuffer.Mu);
  // Whether the buffer holds more than its bound (a further Add fails).
  static bool BufferFull(MigrationTaskInfo& record) FL_REQUIRES(record.TaskBuffer.Mu);
  // URL lists: notes the destination names of the slice's lines from
  // SliceNames.noted_to up to `offset` (lines read before a restart or by
  // a generator that took the slice up mid-way), reading them through `fd`.
  void NoteEarlierNames(MigrationTaskInfo& record, int fd, int64_t offset)
      FL_REQUIRES(record.TaskBuffer.Mu);
  // URL lists: the refusal text for a line naming `name` for `url`, or ""
  // when the name is free or given to the same URL (noting it when new).
  std::string CheckDestinationName(MigrationTaskInfo& record, const std::string& name,
                                   std::string_view url, const LineOrigin& origin)
      FL_REQUIRES(record.TaskBuffer.Mu);
  std::shared_ptr<const AgentClient> client() const FL_EXCLUDES(mu_);

  const Configure& cfg_;
  common::TaskManager* const task_manager_;
  qmx::http::Client* const downloads_;
  const GeneratorOptions options_;

  std::atomic<bool> stop_{false};
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  // Dispatch loop thread only: when the list was last refreshed, and
  // whether the last pause was a full one.
  std::optional<std::chrono::system_clock::time_point> last_refresh_;
  bool refresh_next_ = true;
  // The dispatch consumers' threads, made with the first round.
  std::unique_ptr<ThreadPool> consumers_;

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<MigrationTaskInfo>> dispatchMap_ FL_GUARDED_BY(mu_);
  std::string agentToken_ FL_GUARDED_BY(mu_);
  std::shared_ptr<const AgentClient> agentClient_ FL_GUARDED_BY(mu_);

  Mutex suffix_mu_;
  std::unordered_set<std::string> suffixes_ FL_GUARDED_BY(suffix_mu_);
};

// The agent's process-wide generator; nullptr until set by StaticVarInit.
AgentGenerator* DefaultAgentGenerator();
// Installs it once; "default agent generator already set" on a second call.
Status SetDefaultAgentGenerator(std::unique_ptr<AgentGenerator> generator);

}  // namespace fl::agent
