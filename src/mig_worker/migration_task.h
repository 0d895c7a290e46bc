// Task: the copy of one object, described by one TaskInfo, from its source
// into the destination tav bucket.
//
// A run (Task::Run) makes up to MaxRetry attempts (Task::migrator). Each
// attempt applies the overwrite strategy, checks the source's metadata,
// settles the destination storage class and writes the object with a single
// PUT or a multipart upload; after an attempt that reports success the run
// reads the destination object back and checks it. A failure that retrying
// cannot cure (a refusal by the destination service, an object that breaks a
// limit) sets forceQuit and ends the run at once. A run that ends without
// success aborts the multipart upload it began, unless that upload was
// completed: a completed upload is final, and a result check that failed
// after it is only repeated.
//
// Multipart state (upload id, uploaded parts, parts still to upload) outlives
// an attempt: the next attempt of the same run uploads only the parts that
// failed, under the same upload id, and completes the upload.
//
// Every read of the source is pinned to the version its adapter checked
// (data_source.h). A read that finds the object replaced fails the attempt
// with "source object changed during the copy" (GET_OBJECT_ERROR) and
// nothing is completed; the next attempt reads the source's metadata again
// (a new adapter) and, when that names another version than the one the
// upload's parts were read from, aborts that upload and begins a fresh one:
// parts of two versions never meet in one object. Part data is
// read straight into blocks of a BufferPool (MD5 computed in the same pass)
// and uploaded from the block without a copy; at most MultiMaxConcurrency
// parts of one task are in flight at once.
//
// A source that declares no length (a URL answering chunked, ObjectSize -1)
// is streamed through one block at a time (unknown_length_upload.cc): a
// single PUT when it fits one block, else a multipart upload part by part.
//
// An exception that escapes an attempt fails that attempt with a text
// naming it; it never leaves Run.
//
// Threads: a Task is used by one run on one thread and discarded afterwards;
// only the multipart path uses further threads (the part runners of a
// ThreadPool), which share the source adapter and the destination client
// (both safe for concurrent use) and touch no Task field but the read-only
// settings. The
// Task keeps its own copy of the TaskInfo, so the worker's lease-renewal
// thread may keep reading the worker's copy while the run goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/errors.h"
#include "qmx/services/tav/api/model.h"
#include "qmx/services/tav/client.h"
#include "utils/buffer_pool.h"
#include "utils/status.h"
#include "utils/thread_pool.h"

namespace fl::mig_worker {

// The largest object the destination takes (5 TiB).
inline constexpr int64_t kMaxObjectSize = 5497558138880;
// Most parts of one multipart upload.
inline constexpr int64_t kMaxPartNum = 10000;

// The outcome of a run or of one attempt: a result code and, for every code
// but TAV_OK, an error whose text becomes the transfer's error information.
struct TaskResult {
  WorkerErrorCodeType Code = TAV_OK;
  Status Err;
};

// The worker settings one run uses.
struct TaskSettings {
  int64_t BlockSize = 0;            // part size and single-PUT limit, bytes; must be > 0
  int64_t MultiMaxConcurrency = 1;  // parts in flight at once; below 1 acts as 1
  int64_t MaxRetry = 1;             // attempts per run; below 1 acts as 1
  // Blocks for part data, shared by every task of the worker and bounded by
  // its byte budget; their size must be at least BlockSize. Null: the task
  // makes its own pool of MultiMaxConcurrency blocks when it first needs one,
  // reused from part to part and attempt to attempt of the run.
  std::shared_ptr<BufferPool> PartBuffers;
  // Threads for the parts of multipart passes, shared by every task of the
  // worker; a pass uses its own thread and at most MultiMaxConcurrency - 1
  // of them. Null: the task makes its own pool of MultiMaxConcurrency - 1
  // threads when it first needs one, kept for the rest of the run.
  std::shared_ptr<ThreadPool> PartRunners;

  // BlockSize, MultiMaxConcurrency and MaxRetry from the worker's
  // process-wide settings (process_globals.h); no pool.
  static TaskSettings FromProcessGlobals();
};

// One part of a multipart upload as the destination acknowledged it.
using UploadInfoType = qmx::tav::api::UploadInfoType;

// Makes the task's source adapter again (a fresh metadata read), for an
// attempt after one that found the source changed.
using SourceOpener = std::function<Result<std::shared_ptr<DataSource>>()>;

class Task {
 public:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // The whole run: attempts, result checks and the abort of an unfinished
  // multipart upload. Call once.
  TaskResult Run();

  // One attempt (normally called by Run; public for tests that drive the
  // attempts one by one).
  TaskResult migrator();

  // Set by an attempt whose failure must not be retried; never cleared.
  bool forceQuit() const { return forceQuit_; }
  bool isFolder() const { return isFolder_; }
  const common::TaskInfo& taskInfo() const { return taskInfo_; }
  uint32_t logId() const { return logId_; }

  // Multipart state of the run (empty until a multipart upload was begun).
  const std::string& uploadId() const { return uploadId_; }
  int64_t totalPartNum() const { return totalPartNum_; }
  const std::vector<UploadInfoType>& partEtags() const { return partEtags_; }
  const std::map<int64_t, TavUploadInfo>& failedMultipartInfo() const {
    return failedMultipartInfo_;
  }

 private:
  friend Result<std::unique_ptr<Task>> NewTaskFromParts(const common::TaskInfo& info,
                                                        uint32_t logId,
                                                        std::shared_ptr<DataSource> source,
                                                        std::shared_ptr<qmx::tav::Client> client,
                                                        TaskSettings settings, SourceOpener reopen);

  Task(const common::TaskInfo& info, uint32_t logId, std::shared_ptr<DataSource> source,
       std::shared_ptr<qmx::tav::Client> client, TaskSettings settings, bool isFolder,
       SourceOpener reopen);

  // migrator with an escaping exception turned into a failed attempt.
  TaskResult guardedAttempt();
  TaskResult unexpected(std::string_view what);
  // The outcome of a refused or failed destination request of `step` (as
  // the log names it): logged, and a service's refusal ends the run.
  TaskResult destinationFailure(WorkerErrorCodeType code, std::string_view step, const Status& st);
  // Multipart steps (multipart.cc).
  TaskResult multipartUpload(const qmx::tav::api::PutObjectArgs& args);
  // Initiates the multipart upload for `args` (uploadId_, and the source
  // version its parts will be read from); a refusal is the attempt's outcome.
  TaskResult beginUpload(const qmx::tav::api::PutObjectArgs& args);
  TaskResult firstMultipartPass(const qmx::tav::api::PutObjectArgs& args);
  TaskResult retryMultipartUpload(const qmx::tav::api::PutObjectArgs& args);
  // Uploads `parts` with at most MultiMaxConcurrency runners and moves each
  // uploaded one from failedMultipartInfo to partEtags. Returns an error
  // naming the first part whose runner ended by an exception (that part
  // counts as failed); OK otherwise, whatever the parts' results.
  Status runParts(std::vector<TavUploadInfo> parts);
  // Reads and uploads one part; returns its ETag, or "" when it failed.
  std::string uploadOnePart(const TavUploadInfo& part, BufferPool& pool);
  // Completes the upload with every part. A completion answered
  // NoSuchUpload (an earlier completion went through but its answer was
  // lost) succeeds when the destination holds an object of the expected
  // size. On success the multipart state is final (completed_).
  Status completeUpload(const qmx::tav::api::PutObjectArgs& args);
  // The attempt for a source of unknown length; sets args.ContentLength to
  // the bytes read.
  TaskResult uploadUnknownLength(qmx::tav::api::PutObjectArgs& args);
  // Aborts a begun, uncompleted multipart upload and forgets its state.
  void abandonUpload();
  Result<BufferPool*> partPool();
  // The outcome of an attempt whose read found the source replaced; the
  // next attempt opens the source again (or, with no opener, none is made).
  TaskResult sourceChangedResult();
  // Before an attempt after a change: opens the source again. An error is
  // the attempt's outcome.
  Status reopenSource();
  // Aborts the upload when its parts were read from another version than
  // the adapter's, and forgets it, so that a first pass begins a new one.
  void dropUploadOfOtherVersion();
  ThreadPool& partRunners();

  std::shared_ptr<qmx::tav::Client> tavClient_;
  std::shared_ptr<DataSource> dataSource_;  // null for a folder object
  SourceOpener reopen_;                     // empty: the source cannot be opened again
  const common::TaskInfo taskInfo_;
  const uint32_t logId_;
  const TaskSettings settings_;
  std::shared_ptr<BufferPool> ownPool_;  // made on first need when settings_ has none
  std::shared_ptr<ThreadPool> ownRunners_;  // likewise

  std::vector<UploadInfoType> partEtags_;
  std::map<int64_t, TavUploadInfo> failedMultipartInfo_;
  int64_t totalPartNum_ = 0;
  std::string uploadId_;
  // The source version the parts of uploadId_ were read from.
  SourceVersion uploadVersion_;
  // A read of this attempt found the source replaced (set by part runners).
  std::atomic<bool> sourceChanged_{false};
  const bool isFolder_;
  bool forceQuit_ = false;
  // The multipart upload was completed: the object exists, so no attempt
  // uploads, completes or aborts it again; a failed result check is only
  // repeated.
  bool completed_ = false;
  // The last attempt left an existing destination object in place (the
  // strategy kept it), so the result check does not compare its size.
  bool keptDestination_ = false;
  // Bytes the last attempt streamed from a source of unknown length into
  // the destination; -1 when it did not stream. The result check compares
  // the destination object against it.
  int64_t streamedSize_ = -1;
};

// Adjusts DstObjectName (joined under DstPrefix) and, for COS sources,
// SrcEndpoint (the bucket name put in front of "cos") in place. Never fails.
void completeTaskInfo(common::TaskInfo& info);

// Checks that the fields the transfer needs are present; the first missing
// one gives its error ("source information error, please check again", ...).
Status checkTaskInfo(const common::TaskInfo& info);

// Checks `info`, makes the source adapter (none for a folder object, a name
// ending in "/", whose ObjectSize must be 0) and gets the destination client
// from the client cache. The adapter may update `info` (the HTTP source sets
// ObjectSize to the length the source declares); the task keeps a copy of
// the updated record. The worker maps an error to INIT_TASK_INSTANCE_ERROR.
Result<std::unique_ptr<Task>> NewTask(common::TaskInfo& info, uint32_t logId,
                                      TaskSettings settings = TaskSettings::FromProcessGlobals());

// NewTask with the source adapter and destination client given (the checks
// and the folder rule still apply; `source` may be null only for a folder
// object). `reopen` makes the adapter again after a read found the source
// changed; without it such a run ends after that attempt. Fails with
// kInvalidArgument when BlockSize is not positive.
Result<std::unique_ptr<Task>> NewTaskFromParts(const common::TaskInfo& info, uint32_t logId,
                                               std::shared_ptr<DataSource> source,
                                               std::shared_ptr<qmx::tav::Client> client,
                                               TaskSettings settings, SourceOpener reopen = {});

// Reads the destination object back after a successful attempt. Fails on a
// missing object or any read error; otherwise passes for an HTTP source, for
// an object the run kept in place (`keptExisting`), or when its length
// equals `objectSize`. `strategy` is only printed.
bool checkMigrationResult(const qmx::tav::Client& client, const std::string& bucket,
                          const std::string& object, int64_t objectSize, int32_t strategy,
                          int32_t srcType, bool keptExisting);

// False only when reading the object's metadata fails with a service error
// of status 404; success and every other failure count as existing.
bool checkTavObjectExist(const qmx::tav::Client& client, const std::string& bucket,
                         const std::string& object);

// The object's LastModified in Unix seconds; a failed read gives an error of
// the same text.
Result<int64_t> getTavObjectLastModified(const qmx::tav::Client& client,
                                         const std::string& bucket, const std::string& object);

// Unix seconds of an RFC 1123 date with the zone written "GMT"
// ("Mon, 02 Jan 2006 15:04:05 GMT"). "" gives "time string is empty"; a text
// that does not fit gives a parse error (kInvalidArgument).
Result<int64_t> parseGMTToUnix(const std::string& text);

// (is a service error, message): the service error's whole text
// "[Code: %s; Message: %s; RequestId: %s]", "message: %s" for a client
// error, the text of any other error.
std::pair<bool, std::string> getTavErrorInfo(const Status& err);

}  // namespace fl::mig_worker
