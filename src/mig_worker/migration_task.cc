// The object migration task: checks, the attempt with its three overwrite
// strategies, the run with its result check, and the destination helpers.
// The multipart path lives in multipart.cc.
#include "mig_worker/migration_task.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include "common/metrics.h"
#include "common/transfer_codes.h"
#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/tav_data_source.h"
#include "mig_worker/transfer_codes.h"
#include "qmx/services/tav/api/api.h"

namespace fl::mig_worker {

namespace api = qmx::tav::api;
using common::TaskInfo;

namespace {

// Surrounding white space as Go's strings.TrimSpace sees it (ASCII forms).
std::string_view TrimSpace(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which a plain char above 0x7f can
  // have.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns a view into the caller's text, which must outlive it. The two flags exist because a
// prefix loses slashes at both ends while an object name keeps its trailing ones.
std::string_view TrimSlashes(std::string_view s, bool leading, bool trailing) {
  while (leading && !s.empty() && s.front() == '/') s.remove_prefix(1);
  while (trailing && !s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The destination classes DstStorageClass may name (besides SAME_AS_SOURCE).
bool IsNamedStorageClass(const std::string& c) {
  static constexpr std::array<std::string_view, 6> kClasses = {
      "STANDARD", "STANDARD_IA", "COLD", "ARCHIVE", "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  return std::find(kClasses.begin(), kClasses.end(), c) != kClasses.end();
}

// A 404 counts only when the service itself answered; a connection failure says nothing about
// whether the object exists.
bool IsNotFound(const Status& st) { return st.IsServiceError() && st.http_status() == 404; }

log::Logger& Log() { return log::WorkerLogger(); }

}  // namespace

// Takes a snapshot, so a task goes on with the values it was created with. The qualified names
// pick the process globals rather than the members of the same name.
TaskSettings TaskSettings::FromProcessGlobals() {
  TaskSettings s;
  s.BlockSize = mig_worker::BlockSize;
  s.MultiMaxConcurrency = mig_worker::MultiMaxConcurrency;
  s.MaxRetry = mig_worker::MaxRetry;
  return s;
}

// Puts the destination prefix into the object name and the bucket into a COS endpoint. Run it once
// per record: a second run would add the prefix again.
void completeTaskInfo(TaskInfo& info) {
  if (!info.DstPrefix.empty() && info.DstPrefix != "/") {
    // Prefix "/backup/" and name "/a/b/" give "backup/a/b/". The name's trailing slash is kept,
    // since it is part of the key.
    std::string_view prefix = TrimSlashes(TrimSpace(info.DstPrefix), true, true);
    std::string_view name = TrimSlashes(TrimSpace(info.DstObjectName), true, false);
    // `name` is a view into DstObjectName, so the joined string is built in full before it is
    // assigned over it.
    info.DstObjectName = std::string(prefix) + "/" + std::string(name);
  }
  if (info.SrcType == common::MIGRATE_FROM_COS_TO_TAV &&
      info.SrcEndpoint.find(info.SrcBucketName) == std::string::npos) {
    size_t at = info.SrcEndpoint.find("cos");
    if (at != std::string::npos) info.SrcEndpoint.insert(at, info.SrcBucketName + ".");
  }
}

// Looks at the record alone and sends no request. The checks run in order and the first that fails
// sets the message. An HTTP source is excused from the key, bucket and object checks.
Status checkTaskInfo(const TaskInfo& info) {
  if (info.SrcType != common::MIGRATE_FROM_HTTP_TO_TAV &&
      (info.SrcAk.empty() || info.SrcSk.empty() || info.SrcBucketName.empty() ||
       info.SrcObjectName.empty())) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "source information error, please check again");
  }
  // A prefix or an object name is enough here; the call fails when both are empty.
  if (info.DstAk.empty() || info.DstSk.empty() || info.DstBucketName.empty() ||
      (info.DstPrefix.empty() && info.DstObjectName.empty())) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "destination information error, please check again");
  }
  if (info.ErrTask) {
    return Status::Error(ErrorCode::kInvalidArgument, "wrong url to migrate, please check again");
  }
  // The KS3 adapter takes the storage class from the task record instead of the store, so it must
  // be present before the adapter is built.
  if (info.SrcType == common::MIGRATE_FROM_KS3_TO_TAV && info.SrcStorageClass.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "source information is missing storage class, please check again");
  }
  return Status::OK();
}

namespace {

bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// Steps 1 and 2 of task creation; sets `isFolder`.
Status CheckForTask(const TaskInfo& info, uint32_t logId, bool* isFolder) {
  FL_RETURN_IF_ERROR(checkTaskInfo(info));
  *isFolder = EndsWithSlash(info.SrcObjectName);
  // A key ending in a slash is treated as a folder and written as an empty object, so its content
  // would be lost. "photos/" with size 0 passes; with size 12, or with a negative size, it is
  // refused.
  if (*isFolder && info.ObjectSize != 0) {
    Log()
        .Warn("[logid:%d] the object ends with a slash, but size is: %d", logId, info.ObjectSize)
        .IgnoreError();
    return Status::Error(ErrorCode::kInvalidArgument,
                         "the source object information does not match, it may has changed");
  }
  return Status::OK();
}

}  // namespace

// Builds the source adapter and the destination client, then hands both to NewTaskFromParts(). The
// record is checked first, because the folder flag decides whether an adapter is needed and a bad
// record should fail before one is built.
Result<std::unique_ptr<Task>> NewTask(TaskInfo& info, uint32_t logId, TaskSettings settings) {
  bool isFolder = false;
  FL_RETURN_IF_ERROR(CheckForTask(info, logId, &isFolder));
  std::shared_ptr<DataSource> source;
  if (!isFolder) {
    FL_ASSIGN_OR_RETURN(auto made, newDataSource(info, logId));
    source = std::move(made);
  }
  FL_ASSIGN_OR_RETURN(std::shared_ptr<qmx::tav::Client> client,
                      getTavClient(info.DstAk, info.DstSk, info.DstEndpoint));
  SourceOpener reopen;
  if (!isFolder) {
    // `info` is captured by value, so the opener works after the caller's record is gone.
    // newDataSource() takes a non-const reference, so each call gets its own copy and starts from
    // the same record.
    reopen = [info, logId]() -> Result<std::shared_ptr<DataSource>> {
      TaskInfo copy = info;
      FL_ASSIGN_OR_RETURN(auto made, newDataSource(copy, logId));
      return std::shared_ptr<DataSource>(std::move(made));
    };
  }
  return NewTaskFromParts(info, logId, std::move(source), std::move(client), std::move(settings),
                          std::move(reopen));
}

// Validates again because it can be called directly with ready-made parts. After it returns a
// task, the block size is positive, the client is set, and a source is there unless the task is a
// folder.
Result<std::unique_ptr<Task>> NewTaskFromParts(const TaskInfo& info, uint32_t logId,
                                               std::shared_ptr<DataSource> source,
                                               std::shared_ptr<qmx::tav::Client> client,
                                               TaskSettings settings, SourceOpener reopen) {
  bool isFolder = false;
  FL_RETURN_IF_ERROR(CheckForTask(info, logId, &isFolder));
  if (settings.BlockSize <= 0) {
    return Status::Error(ErrorCode::kInvalidArgument, "Worker.BlockSize must be positive, got " +
                                                          std::to_string(settings.BlockSize));
  }
  if (client == nullptr) {
    return Status::Error(ErrorCode::kInvalidArgument, "no destination client");
  }
  if (!isFolder && source == nullptr) {
    return Status::Error(ErrorCode::kInvalidArgument, "no source adapter");
  }
  // Single uploads of up to BlockSize bytes are read into one pool block, so a smaller block could
  // not hold them.
  if (settings.PartBuffers != nullptr &&
      static_cast<int64_t>(settings.PartBuffers->block_size()) < settings.BlockSize) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "part buffers of " + std::to_string(settings.PartBuffers->block_size()) +
                             " bytes are smaller than the block size " +
                             std::to_string(settings.BlockSize));
  }
  // Zero or negative counts are raised to 1 instead of refused. Without this for MaxRetry, Run()
  // would skip its loop and return a result no attempt had set.
  settings.MultiMaxConcurrency = std::max<int64_t>(settings.MultiMaxConcurrency, 1);
  settings.MaxRetry = std::max<int64_t>(settings.MaxRetry, 1);
  return std::unique_ptr<Task>(new Task(info, logId, std::move(source), std::move(client),
                                        std::move(settings), isFolder, std::move(reopen)));
}

Task::Task(const TaskInfo& info, uint32_t logId, std::shared_ptr<DataSource> source,
           std::shared_ptr<qmx::tav::Client> client, TaskSettings settings, bool isFolder,
           SourceOpener reopen)
    : tavClient_(std::move(client)),
      dataSource_(std::move(source)),
      reopen_(std::move(reopen)),
      taskInfo_(info),
      logId_(logId),
      settings_(std::move(settings)),
      isFolder_(isFolder) {}

Task::~Task() = default;

// Without an opener a retry would use the same outdated metadata, so the task stops. With one, the
// caller has set sourceChanged_ and the next attempt reopens the source.
TaskResult Task::sourceChangedResult() {
  if (!reopen_) forceQuit_ = true;
  Log().Warn("[logid:%d] %s, uploadId: %s", logId_, kSourceChangedText, uploadId_).IgnoreError();
  return {GET_OBJECT_ERROR, SourceChangedError()};
}

Status Task::reopenSource() {
  Result<std::shared_ptr<DataSource>> fresh = reopen_();
  if (!fresh.ok()) {
    Log()
        .Warn("[logid:%d] read source object meta again error: %s", logId_, fresh.status())
        .IgnoreError();
    return fresh.status();
  }
  // The flag is cleared only after the new adapter is in place. If opening fails, the old adapter
  // stays and the next attempt tries to reopen again.
  dataSource_ = std::move(*fresh);
  sourceChanged_ = false;
  return Status::OK();
}

void Task::dropUploadOfOtherVersion() {
  // An upload id outlives an attempt so that a later one can continue it, but parts from two
  // versions of the source would make a corrupt object. An empty id is tested first, so
  // dataSource_ is not touched when no upload is open.
  if (uploadId_.empty() || completed_ || dataSource_->version() == uploadVersion_) return;
  Log().Info(
      "[logid:%d] the parts of upload %s were read from another version of the source "
      "object, a new upload begins",
      logId_, uploadId_);
  abandonUpload();
}

// Repeats attempt and check until both succeed, MaxRetry is reached or forceQuit_ is set. An
// attempt that reports success still counts as failed when the destination check does not confirm
// it. There is no pause between attempts, and the result returned is that of the last one.
TaskResult Task::Run() {
  TaskResult last;
  int64_t attempts = 0;
  while (attempts < settings_.MaxRetry && !forceQuit_) {
    // After a completed multipart upload the object is written: a later
    // attempt only checks it again.
    last = completed_ ? TaskResult{TAV_OK, Status::OK()} : guardedAttempt();
    if (last.Err.ok()) {
      // A non-negative streamedSize_ is the size to compare with when the length was not known
      // beforehand. Otherwise the task's ObjectSize is used, together with the source type, which
      // may excuse the comparison.
      const bool passed =
          streamedSize_ >= 0
              ? checkMigrationResult(*tavClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName,
                                     streamedSize_, taskInfo_.Strategy,
                                     /*srcType=*/0, keptDestination_)
              : checkMigrationResult(*tavClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName,
                                     taskInfo_.ObjectSize, taskInfo_.Strategy, taskInfo_.SrcType,
                                     keptDestination_);
      if (passed) {
        return last;
      }
      Log()
          .Warn(
              "[logid:%d] destination object does not exist or check error, migration task "
              "failed",
              logId_)
          .IgnoreError();
      last = {TAV_CHECK_OBJECT_ERROR, Status::Error("destination object check failed!")};
    }
    ++attempts;
    if (attempts < settings_.MaxRetry) {
      Log().Warn("[logid:%d] migration task failed, will retry", logId_).IgnoreError();
    }
  }
  // The abort waits until the loop has ended, because an open upload may be continued by the next
  // attempt. A failed abort is logged and does not change the task's result.
  if (!uploadId_.empty() && !completed_) {
    Status st = api::AbortMultipartUpload(*tavClient_, taskInfo_.DstBucketName,
                                          taskInfo_.DstObjectName, uploadId_);
    if (!st.ok()) {
      Log()
          .Warn("[logid:%d] abort multipart upload error: %s, uploadId: %s", logId_, st, uploadId_)
          .IgnoreError();
    }
  }
  return last;
}

TaskResult Task::destinationFailure(WorkerErrorCodeType code, std::string_view step,
                                    const Status& st) {
  auto [service, msg] = getTavErrorInfo(st);
  // An answer from the service, such as a refusal, ends the task after this attempt; failures
  // without such an answer leave the remaining retries open.
  if (service) forceQuit_ = true;
  Log().Warn("[logid:%d] %s error: %s", logId_, step, msg).IgnoreError();
  return {code, Status::Error("Destnation error, Message: " + msg)};
}

// Turns an exception into an ordinary failed attempt. Run() can then retry it, and still reaches
// the abort of an open upload after its loop.
TaskResult Task::guardedAttempt() {
  try {
    return migrator();
  } catch (const std::exception& e) {
    return unexpected(e.what());
  } catch (...) {
    return unexpected("unknown exception");
  }
}

TaskResult Task::unexpected(std::string_view what) {
  Log()
      .Error("[logid:%d] migration task attempt ended by an exception: %s", logId_,
             std::string(what))
      .IgnoreError();
  return {TAV_PUT_OBJECT_ERROR,
          Status::Error(ErrorCode::kInternal,
                        "migration task failed: unexpected error: " + std::string(what))};
}

// One attempt, in order: folder shortcut, reopening a changed source, overwrite strategy, size
// checks, storage class, then the upload. Errors that another try cannot cure set forceQuit_; the
// others return and leave the retry to Run().
TaskResult Task::migrator() {
  // Both fields describe a single attempt and are read by Run() afterwards. A value left from an
  // earlier attempt would make the destination check too lenient or compare the wrong size.
  keptDestination_ = false;
  streamedSize_ = -1;
  const TaskInfo& ti = taskInfo_;
  if (isFolder_) {
    // A folder has no source adapter, so it must return before the code below uses dataSource_. It
    // is written with no arguments, and the strategy and storage class steps do not apply.
    auto etag = tavClient_->PutObjectFromString(ti.DstBucketName, ti.DstObjectName, "", nullptr);
    if (!etag.ok()) {
      auto [service, msg] = getTavErrorInfo(etag.status());
      if (service) forceQuit_ = true;
      Log().Warn("[logid:%d] put object error: %s", logId_, msg).IgnoreError();
      return {TAV_PUT_OBJECT_ERROR, Status::Error("Destnation error, " + msg)};
    }
    Log().Info("[logid:%d] put object success, get etag: %s", logId_, *etag);
    return {TAV_OK, Status::OK()};
  }

  // The last attempt found the source replaced: this one reads its metadata
  // again, and what follows (strategy, size, parts) goes by the new version.
  if (sourceChanged_ && reopen_) {
    // If the source cannot be reopened, sourceChanged_ stays set and forceQuit_ is not, so the
    // next attempt starts here again.
    if (Status st = reopenSource(); !st.ok()) {
      return {GET_OBJECT_META_ERROR, st};
    }
  }

  bool exists = false;
  // FORCE_OVERWRITE saves the request, since the answer would not change what happens.
  if (ti.Strategy != common::FORCE_OVERWRITE) {
    exists = checkTavObjectExist(*tavClient_, ti.DstBucketName, ti.DstObjectName);
  }
  if (ti.Strategy == common::KEEP_DESTINATION && exists) {
    Log().Info(
        "[logid:%d] the destination object exits, bucket: %s, object: %s, and the strategy "
        "is: %s, migration task success",
        logId_, ti.DstBucketName, ti.DstObjectName, "KEEP_DESTINATION");
    // Tells the check in Run() to accept an object of a different size, since nothing was copied.
    keptDestination_ = true;
    return {TAV_OK, Status::OK()};
  }
  if (ti.Strategy == common::KEEP_NEWER && exists) {
    // The existence test also says yes when its request failed for a reason other than 404. This
    // second request then fails as well or gives the real time, so an unclear answer does not lead
    // to an overwrite by itself.
    auto dstTime = getTavObjectLastModified(*tavClient_, ti.DstBucketName, ti.DstObjectName);
    if (!dstTime.ok()) {
      Log()
          .Warn("[logid:%d] get destination object lastmodified error: %s", logId_,
                dstTime.status())
          .IgnoreError();
      return {GET_DST_OBJECT_LASTMODIFIED_ERROR,
              Status::Error("Destnation error: " + dstTime.status().ToString())};
    }
    auto srcTime = parseGMTToUnix(dataSource_->getLastModified());
    if (!srcTime.ok()) {
      Log()
          .Warn("[logid:%d] get source object lastmodified error: %s", logId_, srcTime.status())
          .IgnoreError();
      return {GET_SRC_OBJECT_LASTMODIFIED_ERROR,
              Status::Error("get source object meta data failed")};
    }
    // Equal times count as up to date. With destination 200 and source 200 or 150 the object is
    // kept; with source 201 it is overwritten.
    if (*dstTime >= *srcTime) {
      Log().Info(
          "[logid:%d] destination object last modified newer than source object, "
          "migration task success",
          logId_);
      keptDestination_ = true;
      return {TAV_OK, Status::OK()};
    }
    Log().Info("[logid:%d] destination object: %s exist, will be over write", logId_,
               ti.DstObjectName);
  }

  // The adapter prepared its arguments when it was built, so there is always
  // metadata here; an adapter that could not read it failed its constructor.
  SourceMeta meta = dataSource_->getMeta();
  const std::string& label = meta.storageClass;
  api::PutObjectArgs& args = meta.args;
  const int64_t size = args.ContentLength;
  if (size > kMaxObjectSize) {
    forceQuit_ = true;
    Log().Warn("[logid:%d] source object size: %d out of range", logId_, size).IgnoreError();
    return {OBJECT_SIZE_OUT_OF_RANGE,
            Status::Error("source object size: " + std::to_string(size) + " out of range")};
  }
  // The listed size must still hold, as Run() later compares the destination with it. An unknown
  // length is negative and passes only if ObjectSize has the same negative value.
  if (size != ti.ObjectSize) {
    forceQuit_ = true;
    Log()
        .Warn("[logid:%d] head object content length is: %d, but taskinfo.ObjectSize is: %d",
              logId_, size, ti.ObjectSize)
        .IgnoreError();
    return {CONTENT_LENGTH_NOT_EQUAL,
            Status::Error("the source object information does not match, it may has changed")};
  }
  Log().Debug("[logid:%d] destination canned acl: %s", logId_, args.CannedAcl);

  // A class named by the task replaces the source's class outright, without regard to the
  // destination bucket's class.
  if (IsNamedStorageClass(ti.DstStorageClass)) {
    args.StorageClass = ti.DstStorageClass;
  } else if (ti.DstStorageClass == "SAME_AS_SOURCE") {
    // In a MAZ bucket the source's class needs its MAZ counterpart: "STANDARD" becomes
    // "MAZ_STANDARD", while "ARCHIVE" has none and ends the task. For other buckets the class
    // prepared by the adapter is kept.
    if (ti.DstBucketStorageClass == "MAZ_STANDARD" ||
        ti.DstBucketStorageClass == "MAZ_STANDARD_IA") {
      if (args.StorageClass == "STANDARD") {
        args.StorageClass = "MAZ_STANDARD";
      } else if (args.StorageClass == "STANDARD_IA") {
        args.StorageClass = "MAZ_STANDARD_IA";
      } else {
        forceQuit_ = true;
        std::string msg = "the destination storageClass: " + args.StorageClass +
                          " not support migrate to tav MAZ";
        Log().Warn("[logid:%d] %s", logId_, msg).IgnoreError();
        return {DESTINATION_STORAGE_CLASS_ERROR, Status::Error(msg)};
      }
    }
  } else {
    forceQuit_ = true;
    std::string msg = "the destination storageClass: " + ti.DstStorageClass + " not supported";
    Log().Warn("[logid:%d] %s", logId_, msg).IgnoreError();
    return {DESTINATION_STORAGE_CLASS_ERROR, Status::Error(msg)};
  }
  Log().Info(
      "[logid:%d] the source object storage class is: %s, and the destination storage "
      "class is: %s",
      logId_, label, args.StorageClass);

  // Must come before the size comparison below, where a negative size would pass for a small
  // object.
  if (size < 0) return uploadUnknownLength(args);
  // With a block size of 100, an object of 100 bytes goes up in one request and one of 101 in
  // parts. The single path therefore fits into one block.
  const UploadObjectType uploadType = size > settings_.BlockSize ? MULTIPART_UPLOAD : PUT_OBJECT;
  if (uploadType == MULTIPART_UPLOAD) return multipartUpload(args);

  Log().Info("[logid:%d] start a sigle file upload", logId_);
  TavUploadInfo whole;
  whole.contentLength = size;
  // An object of known size is read into a block of the part pool, with its
  // MD5 in the same pass, and sent from there: no buffer per object, and
  // the memory counts against the same cap as the parts.
  std::optional<PooledBuffer> block;
  std::span<char> dest;
  // An empty object takes no block and is read with an empty span.
  if (size > 0) {
    Result<BufferPool*> pool = partPool();
    Result<PooledBuffer> got = pool.ok() ? (*pool)->Acquire() : Result<PooledBuffer>(pool.status());
    if (!got.ok()) {
      Log().Warn("[logid:%d] get source object error: %s", logId_, got.status()).IgnoreError();
      // The cause goes to the log; the result carries a fixed text.
      return {GET_OBJECT_ERROR, Status::Error("migration task timeout")};
    }
    block.emplace(std::move(got).value());
    // Blocks may be larger than the object, so the reader is given exactly `size` bytes.
    dest = block->span().first(static_cast<size_t>(size));
  }
  const auto read_start = std::chrono::steady_clock::now();
  auto body = dataSource_->getBodyStream(whole, dest);
  // One time stamp ends the source measurement and starts the destination one, so the two
  // durations do not overlap.
  const auto sent = std::chrono::steady_clock::now();
  metrics::RequestSeconds("source", read_start, sent);
  if (!body.ok()) {
    Log().Warn("[logid:%d] get source object error: %s", logId_, body.status()).IgnoreError();
    // A replaced source gets its own result, so that the next attempt reads the metadata again.
    // Other read errors are retried with the same adapter.
    if (IsSourceChanged(body.status())) {
      sourceChanged_ = true;
      return sourceChangedResult();
    }
    return {GET_OBJECT_ERROR, Status::Error("migration task timeout")};
  }
  Log().Info("[logid:%d] get source object success", logId_);
  // The body's stream is closed when the attempt ends, on every path.
  struct CloseOnExit {
    // A reference to `body`, which is declared earlier and so still exists when the destructor
    // runs.
    const qmx::Body& b;
    ~CloseOnExit() {
      if (b.Stream()) b.Stream()->Close();
    }
  } closer{*body};
  auto etag = api::PutObject(*tavClient_, ti.DstBucketName, ti.DstObjectName, &*body, &args);
  metrics::RequestSeconds("destination", sent, std::chrono::steady_clock::now());
  if (!etag.ok()) {
    return destinationFailure(TAV_PUT_OBJECT_ERROR, "put object", etag.status());
  }
  Log().Info("[logid:%d] put object success, get etag: %s", logId_, *etag);
  return {TAV_OK, Status::OK()};
}

// Asks the destination for the object's metadata; any failure of that request fails the check. For
// an HTTP source type the object's existence is enough. Otherwise the size must match, unless the
// attempt kept the existing object: 10 bytes against an expected 12 pass only with `keptExisting`.
bool checkMigrationResult(const qmx::tav::Client& client, const std::string& bucket,
                          const std::string& object, int64_t objectSize, int32_t strategy,
                          int32_t srcType, bool keptExisting) {
  auto meta = api::GetObjectMeta(client, bucket, object);
  if (!meta.ok()) return false;
  if (srcType == common::MIGRATE_FROM_HTTP_TO_TAV) return true;
  if (meta->ContentLength == objectSize || keptExisting) return true;
  Log().Trace("check result:content length %d, objectsize %d, strategy %d", meta->ContentLength,
              objectSize, strategy);
  return false;
}

bool checkTavObjectExist(const qmx::tav::Client& client, const std::string& bucket,
                         const std::string& object) {
  auto meta = api::GetObjectMeta(client, bucket, object);
  // Only a 404 means absent. Treating a timeout or a refusal as absent would let KEEP_DESTINATION
  // overwrite an object that may be there.
  return meta.ok() || !IsNotFound(meta.status());
}

Result<int64_t> getTavObjectLastModified(const qmx::tav::Client& client, const std::string& bucket,
                                         const std::string& object) {
  auto meta = api::GetObjectMeta(client, bucket, object);
  // Keeps the error code but moves the full text into the message, so the caller can log and
  // report it as one string.
  if (!meta.ok()) return Status::Error(meta.status().error_code(), meta.status().ToString());
  return parseGMTToUnix(meta->LastModified);
}

Result<int64_t> parseGMTToUnix(const std::string& text) {
  // An empty text gets its own message, which tells a missing time apart from one that cannot be
  // parsed.
  if (text.empty()) return Status::Error(ErrorCode::kInvalidArgument, "time string is empty");
  return ParseRfc1123Gmt(text);
}

// The first value says whether the service itself answered, and callers set forceQuit_ from it.
// The second is the text for the log and the report.
std::pair<bool, std::string> getTavErrorInfo(const Status& err) {
  // A service error keeps its whole text, request id included, so that the
  // report and the failed-object ledger can name the refused request.
  if (err.IsServiceError()) return {true, err.ToString()};
  if (err.IsClientError()) return {false, "message: " + err.message()};
  return {false, err.ToString()};
}

}  // namespace fl::mig_worker
