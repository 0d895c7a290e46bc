// The multipart path of the object migration task: part layout, the first
// pass and the retry pass over the parts still missing, the bounded set of
// part runners, and the completion with the parts in ascending order.
//
// A pass runs its parts on the part runner pool (made once, shared by the
// worker's tasks; see TaskSettings) with at most MultiMaxConcurrency parts
// of the task in flight: the attempt's own thread and up to
// MultiMaxConcurrency - 1 pool threads take the next part record of the
// pass (in the pass's order, so with one runner the parts go one after
// another in part-number order), borrow a block from the part buffer pool,
// read the part straight into it with its MD5 computed in the same pass,
// upload it from the block without a copy, give the block back and record
// (part number, ETag). A pool short of threads only makes the pass narrower.
// A part whose runner throws fails like a part whose read failed, and the
// pass reports what was thrown. The attempt's thread reads the results once
// every part of the pass has ended, so partEtags and failedMultipartInfo
// are only ever touched by that thread.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "common/metrics.h"
#include "log/log.h"
#include "mig_worker/migration_task.h"
#include "qmx/services/tav/api/api.h"
#include "utils/strformat.h"
#include "utils/thread_annotations.h"
#include "utils/thread_pool.h"

namespace fl::mig_worker {

namespace api = qmx::tav::api;

namespace {

log::Logger& Log() { return log::WorkerLogger(); }

// The record as the part's failure line prints it.
std::string GoStringOf(const TavUploadInfo& p) {
  return Sprintf(
      "&mig_worker.TavUploadInfo{uploadId:%q, partNumber:%d, rangeStart:%d, rangeEnd:%d, "
      "contentLength:%d}",
      p.uploadId, p.partNumber, p.rangeStart, p.rangeEnd, p.contentLength);
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Sorts `parts` by ascending part number and completes the upload with them
// and the user metadata of `args`.
Status completeMultipartUpload(const qmx::tav::Client& client, const std::string& bucket,
                               const std::string& object, const std::string& uploadId,
                               std::vector<UploadInfoType>& parts,
                               const api::PutObjectArgs& args) {
  std::sort(parts.begin(), parts.end(), [](const UploadInfoType& a, const UploadInfoType& b) {
    return a.PartNumber < b.PartNumber;
  });
  api::CompleteMultipartUploadArgs complete;
  complete.Parts = parts;
  complete.UserMeta = args.UserMeta;
  auto result = client.CompleteMultipartUploadFromStruct(bucket, object, uploadId, complete);
  return result.ok() ? Status::OK() : result.status();
}

// Results of one pass, in the order the parts finished. Written by the
// runners, read by the attempt's thread after it joined them.
class PassResults {
 public:
  void Add(int64_t partNumber, std::string etag) FL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    results_.push_back({static_cast<int>(partNumber), std::move(etag)});
  }
  std::vector<UploadInfoType> Take() FL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::move(results_);
  }

 private:
  Mutex mu_;
  std::vector<UploadInfoType> results_ FL_GUARDED_BY(mu_);
};

}  // namespace

Result<BufferPool*> Task::partPool() {
  if (settings_.PartBuffers != nullptr) return settings_.PartBuffers.get();
  if (ownPool_ == nullptr) {
    FL_ASSIGN_OR_RETURN(
        std::unique_ptr<BufferPool> pool,
        BufferPool::Create(static_cast<size_t>(settings_.BlockSize),
                           static_cast<uint64_t>(settings_.BlockSize) *
                               static_cast<uint64_t>(settings_.MultiMaxConcurrency)));
    ownPool_ = std::move(pool);
  }
  return ownPool_.get();
}

ThreadPool& Task::partRunners() {
  if (settings_.PartRunners != nullptr) return *settings_.PartRunners;
  if (ownRunners_ == nullptr) {
    // The caller of a pass is one of its runners.
    ownRunners_ = std::make_shared<ThreadPool>(
        static_cast<size_t>(settings_.MultiMaxConcurrency - 1), StartThread,
        [this](const Status& st) {
          Log().Warn("[logid:%d] part runner not started: %s", logId_, st).IgnoreError();
        });
  }
  return *ownRunners_;
}

TaskResult Task::multipartUpload(const api::PutObjectArgs& args) {
  dropUploadOfOtherVersion();
  if (!partEtags_.empty() || !failedMultipartInfo_.empty()) return retryMultipartUpload(args);
  return firstMultipartPass(args);
}

TaskResult Task::beginUpload(const api::PutObjectArgs& args) {
  const common::TaskInfo& ti = taskInfo_;
  api::InitiateMultipartUploadArgs init;
  init.CacheControl = args.CacheControl;
  init.ContentDisposition = args.ContentDisposition;
  init.StorageClass = args.StorageClass;
  init.CannedAcl = args.CannedAcl;
  auto begun = api::InitiateMultipartUpload(*tavClient_, ti.DstBucketName, ti.DstObjectName,
                                            args.ContentType, &init);
  if (!begun.ok()) {
    return destinationFailure(TAV_INIT_MULTIPART_UPLOAD_ERROR, "init multipart upload",
                              begun.status());
  }
  uploadId_ = begun->UploadId;
  uploadVersion_ = dataSource_->version();
  return {TAV_OK, Status::OK()};
}

TaskResult Task::firstMultipartPass(const api::PutObjectArgs& args) {
  Log().Info("[logid:%d] start a multipart file upload", logId_);
  const int64_t size = args.ContentLength;
  const int64_t block = settings_.BlockSize;
  failedMultipartInfo_.clear();
  totalPartNum_ = (size + block - 1) / block;
  if (totalPartNum_ > kMaxPartNum) {
    forceQuit_ = true;
    Log().Warn("[logid:%d] Maximum part limit exceeded, totalPartNum: %d", logId_, totalPartNum_)
        .IgnoreError();
    return {MAXIMUM_PART_LIMIT_EXCEEDED,
            Status::Error("The object size exceeds migration limit")};
  }
  // The part memory is settled before the upload begins, so a failure here
  // leaves nothing open at the destination.
  if (auto pool = partPool(); !pool.ok()) {
    Log().Warn("[logid:%d] part buffers unavailable: %s", logId_, pool.status()).IgnoreError();
    return {TAV_MULTIPART_UPLOAD_ERROR, pool.status()};
  }

  if (TaskResult begun = beginUpload(args); begun.Code != TAV_OK) return begun;
  Log().Info("[logid:%d] init multipart upload success, uploadId: %s, totalPartNum: %d", logId_,
             uploadId_, totalPartNum_);

  std::vector<TavUploadInfo> parts;
  parts.reserve(static_cast<size_t>(totalPartNum_));
  for (int64_t k = 1; k <= totalPartNum_; ++k) {
    TavUploadInfo part;
    part.uploadId = uploadId_;
    part.partNumber = k;
    part.rangeStart = (k - 1) * block;
    part.rangeEnd = k == totalPartNum_ ? size - 1 : k * block - 1;
    part.contentLength = part.rangeEnd - part.rangeStart + 1;
    failedMultipartInfo_[k] = part;
    parts.push_back(std::move(part));
  }
  Status runners = runParts(std::move(parts));
  if (sourceChanged_) return sourceChangedResult();

  if (static_cast<int64_t>(partEtags_.size()) >= totalPartNum_) {
    Status st = completeUpload(args);
    if (!st.ok()) {
      return destinationFailure(TAV_COMPLETE_MULTIPART_UPLOAD_ERROR, "complete multipart upload",
                                st);
    }
    Log().Info("[logid:%d] complete multipart upload success, uploadId: %s", logId_, uploadId_);
    return {TAV_OK, Status::OK()};
  }
  Log().Warn("[logid:%d] multipart upload failed, totalPartNum: %d, %d part success, and %d part "
             "failed",
             logId_, totalPartNum_, partEtags_.size(), failedMultipartInfo_.size())
      .IgnoreError();
  if (!runners.ok()) return {TAV_MULTIPART_UPLOAD_ERROR, runners};
  return {TAV_MULTIPART_UPLOAD_ERROR, Status::Error("migration task timeout")};
}

TaskResult Task::retryMultipartUpload(const api::PutObjectArgs& args) {
  std::vector<TavUploadInfo> parts;
  Status runners;
  parts.reserve(failedMultipartInfo_.size());
  for (const auto& [number, part] : failedMultipartInfo_) {
    parts.push_back(part);
    metrics::PartRetried();
  }
  if (!parts.empty()) {
    if (auto pool = partPool(); !pool.ok()) {
      Log().Warn("[logid:%d] part buffers unavailable: %s", logId_, pool.status()).IgnoreError();
      return {TAV_MULTIPART_UPLOAD_ERROR, pool.status()};
    }
    runners = runParts(std::move(parts));
    if (sourceChanged_) return sourceChangedResult();
  }

  if (static_cast<int64_t>(partEtags_.size()) < totalPartNum_) {
    Log().Warn("[logid:%d] multipart upload error, totalPartNum: %d, %d success, %d failed",
               logId_, totalPartNum_, partEtags_.size(), failedMultipartInfo_.size())
        .IgnoreError();
    if (!runners.ok()) return {TAV_MULTIPART_UPLOAD_ERROR, runners};
    return {TAV_MULTIPART_UPLOAD_ERROR, Status::Error("migration task timeout")};
  }
  Status st = completeUpload(args);
  if (!st.ok()) {
    return destinationFailure(TAV_COMPLETE_MULTIPART_UPLOAD_ERROR, "tav complete multipart upload",
                              st);
  }
  Log().Info("[logid:%d] tav complete multipart upload success, uploadId: %s", logId_, uploadId_);
  return {TAV_OK, Status::OK()};
}

Status Task::completeUpload(const api::PutObjectArgs& args) {
  const common::TaskInfo& ti = taskInfo_;
  Status st = completeMultipartUpload(*tavClient_, ti.DstBucketName, ti.DstObjectName, uploadId_,
                                      partEtags_, args);
  if (!st.ok() && st.IsServiceError() && st.code() == "NoSuchUpload") {
    // The upload id is gone. When a completion sent before (or a resend of
    // this one after a lost answer) went through, the object is there.
    auto meta = api::GetObjectMeta(*tavClient_, ti.DstBucketName, ti.DstObjectName);
    if (meta.ok() && meta->ContentLength == args.ContentLength) {
      Log().Info(
          "[logid:%d] upload %s is already complete: the destination holds the object, "
          "%d bytes",
          logId_, uploadId_, meta->ContentLength);
      st = Status::OK();
    }
  }
  if (st.ok()) completed_ = true;
  return st;
}

Status Task::runParts(std::vector<TavUploadInfo> parts) {
  // partPool() succeeded before every call, so this cannot fail here.
  BufferPool* pool = *partPool();
  PassResults results;
  Mutex thrown_mu;
  Status thrown;  // the first part that ended by an exception
  auto runner = [&](size_t i) {
    const TavUploadInfo& part = parts[i];
    std::string etag;
    std::optional<std::string> what;
    try {
      etag = uploadOnePart(part, *pool);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (what) {
      Status st = Status::Error(ErrorCode::kInternal,
                                Sprintf("part %d of upload %s failed: unexpected error: %s",
                                        part.partNumber, part.uploadId, *what));
      Log().Error("[logid:%d] %s", logId_, st).IgnoreError();
      MutexLock l(thrown_mu);
      if (thrown.ok()) thrown = std::move(st);
    }
    results.Add(part.partNumber, std::move(etag));
  };
  Status pass = partRunners().ParallelFor(
      parts.size(), static_cast<size_t>(settings_.MultiMaxConcurrency), runner);

  for (UploadInfoType& r : results.Take()) {
    if (r.ETag.empty()) continue;
    failedMultipartInfo_.erase(r.PartNumber);
    partEtags_.push_back(std::move(r));
  }
  MutexLock l(thrown_mu);
  return thrown.ok() ? pass : thrown;
}

std::string Task::uploadOnePart(const TavUploadInfo& part, BufferPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  auto block = pool.Acquire();
  if (!block.ok()) {
    Log().Warn("logid:%d] getBodyStream occur an error: %s, cost time: %d, upload info: %s",
               logId_, block.status(), MillisSince(start), GoStringOf(part))
        .IgnoreError();
    return "";
  }
  const auto read_start = std::chrono::steady_clock::now();
  auto body = dataSource_->getBodyStream(
      part, block->span().first(static_cast<size_t>(part.contentLength)));
  if (!body.ok()) {
    Log().Warn("logid:%d] getBodyStream occur an error: %s, cost time: %d, upload info: %s",
               logId_, body.status(), MillisSince(start), GoStringOf(part))
        .IgnoreError();
    if (IsSourceChanged(body.status())) sourceChanged_ = true;
    return "";
  }
  const auto sent = std::chrono::steady_clock::now();
  metrics::RequestSeconds("source", read_start, sent);
  auto etag = api::UploadPart(*tavClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName,
                              part.uploadId, static_cast<int>(part.partNumber), &*body, nullptr);
  metrics::RequestSeconds("destination", sent, std::chrono::steady_clock::now());
  if (body->Stream()) body->Stream()->Close();
  if (!etag.ok()) {
    Log().Warn("[logid:%d] UploadPart occur an error: %s, partNumber: %d, cost time: %d", logId_,
               etag.status(), part.partNumber, MillisSince(start))
        .IgnoreError();
    return "";
  }
  Log().Debug("[logid:%d] partNumber %d upload success, cost time: %d", logId_, part.partNumber,
              MillisSince(start));
  return *etag;
}

}  // namespace fl::mig_worker
