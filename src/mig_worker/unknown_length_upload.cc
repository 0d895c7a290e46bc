// The upload of a source object whose length is not known in advance (a URL
// answering without Content-Length): the body is read block by block into
// blocks of the part buffer pool, one block at a time, so the memory it
// takes is one block whatever the object's size.
//
// A body that ends within the first block (a block exactly full counts when
// the body ends right after it) is sent with a single PUT. A longer one
// becomes a multipart upload begun after the first block: each full block
// is a part of BlockSize bytes, uploaded before the next block is read, and
// the last part holds what is left. A body of BlockSize bytes or a multiple
// of it is told apart from a longer one by reading one byte ahead, carried
// into the next block.
//
// The stream cannot be taken up again where it broke, so a failed streamed
// attempt aborts its upload at once and the next attempt reads the source
// from the start. The object's length is what was read; the result check
// compares the destination against it.
#include <optional>
#include <string_view>

#include "common/metrics.h"
#include "log/log.h"
#include "mig_worker/migration_task.h"
#include "qmx/services/tav/api/api.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

namespace api = qmx::tav::api;

namespace {

log::Logger& Log() { return log::WorkerLogger(); }

}  // namespace

void Task::abandonUpload() {
  if (uploadId_.empty() || completed_) return;
  Status st = api::AbortMultipartUpload(*tavClient_, taskInfo_.DstBucketName,
                                        taskInfo_.DstObjectName, uploadId_);
  if (!st.ok()) {
    Log()
        .Warn("[logid:%d] abort multipart upload error: %s, uploadId: %s", logId_, st, uploadId_)
        .IgnoreError();
  }
  uploadId_.clear();
  partEtags_.clear();
  failedMultipartInfo_.clear();
  totalPartNum_ = 0;
}

TaskResult Task::uploadUnknownLength(api::PutObjectArgs& args) {
  const common::TaskInfo& ti = taskInfo_;
  // An upload left by an attempt whose stream broke, or whose completion
  // failed, cannot be continued from a new stream.
  abandonUpload();
  Log().Info("[logid:%d] start a streamed upload, the source declares no length", logId_);
  Result<BufferPool*> pool = partPool();
  if (!pool.ok()) {
    Log().Warn("[logid:%d] part buffers unavailable: %s", logId_, pool.status()).IgnoreError();
    return {GET_OBJECT_ERROR, pool.status()};
  }
  auto stream = dataSource_->openStream();
  if (!stream.ok()) {
    Log().Warn("[logid:%d] get source object error: %s", logId_, stream.status()).IgnoreError();
    return {GET_OBJECT_ERROR, Status::Error("migration task timeout")};
  }
  const size_t block_size = static_cast<size_t>(settings_.BlockSize);
  std::optional<char> carry;  // the byte read ahead past a full block
  int64_t total = 0;
  // Fills `block` with the next piece of the body; says whether the body
  // ended with it.
  auto fill = [&](PooledBuffer& block, size_t* len) -> Result<bool> {
    std::span<char> room = block.span().first(block_size);
    size_t at = 0;
    if (carry) {
      room[0] = *carry;
      carry.reset();
      at = 1;
    }
    FL_ASSIGN_OR_RETURN(size_t got, (*stream)->ReadFull(room.subspan(at)));
    *len = at + got;
    total += static_cast<int64_t>(got);
    if (*len < block_size) return true;
    char ahead = 0;
    FL_ASSIGN_OR_RETURN(size_t more, (*stream)->ReadFull({&ahead, 1}));
    if (more == 0) return true;
    carry = ahead;
    ++total;
    return false;
  };
  auto readFailed = [&](const Status& st) -> TaskResult {
    Log()
        .Warn("[logid:%d] get source object error after %d bytes: %s", logId_, total, st)
        .IgnoreError();
    abandonUpload();
    return {GET_OBJECT_ERROR,
            Status::Error(Sprintf("source read failed after %d bytes: %s", total, st))};
  };

  Result<PooledBuffer> block = (*pool)->Acquire();
  if (!block.ok()) {
    Log().Warn("[logid:%d] get source object error: %s", logId_, block.status()).IgnoreError();
    return {GET_OBJECT_ERROR, Status::Error("migration task timeout")};
  }
  const auto read_start = std::chrono::steady_clock::now();
  size_t len = 0;
  Result<bool> ended = fill(*block, &len);
  if (!ended.ok()) return readFailed(ended.status());
  metrics::RequestSeconds("source", read_start, std::chrono::steady_clock::now());

  if (*ended) {
    args.ContentLength = total;
    auto body = qmx::NewBodyFromBorrowedBytes(std::string_view(block->data(), len));
    if (!body.ok()) return {TAV_NEW_BODY_STREAM_ERROR, body.status()};
    Log().Info("[logid:%d] get source object success, %d bytes", logId_, total);
    const auto sent = std::chrono::steady_clock::now();
    auto etag = api::PutObject(*tavClient_, ti.DstBucketName, ti.DstObjectName, &*body, &args);
    metrics::RequestSeconds("destination", sent, std::chrono::steady_clock::now());
    if (!etag.ok()) {
      return destinationFailure(TAV_PUT_OBJECT_ERROR, "put object", etag.status());
    }
    streamedSize_ = total;
    Log().Info("[logid:%d] put object success, get etag: %s", logId_, *etag);
    return {TAV_OK, Status::OK()};
  }

  if (TaskResult begun = beginUpload(args); begun.Code != TAV_OK) return begun;
  Log().Info("[logid:%d] init multipart upload success, uploadId: %s, parts of unknown number",
             logId_, uploadId_);

  for (int64_t part = 1;; ++part) {
    if (part > kMaxPartNum) {
      forceQuit_ = true;
      Log()
          .Warn("[logid:%d] Maximum part limit exceeded, more than %d parts of %d bytes", logId_,
                kMaxPartNum, settings_.BlockSize)
          .IgnoreError();
      abandonUpload();
      return {MAXIMUM_PART_LIMIT_EXCEEDED,
              Status::Error("The object size exceeds migration limit")};
    }
    const auto start = std::chrono::steady_clock::now();
    auto body = qmx::NewBodyFromBorrowedBytes(std::string_view(block->data(), len));
    if (!body.ok()) {
      abandonUpload();
      return {TAV_NEW_BODY_STREAM_ERROR, body.status()};
    }
    auto etag = api::UploadPart(*tavClient_, ti.DstBucketName, ti.DstObjectName, uploadId_,
                                static_cast<int>(part), &*body, nullptr);
    metrics::RequestSeconds("destination", start, std::chrono::steady_clock::now());
    if (!etag.ok()) {
      auto [service, msg] = getTavErrorInfo(etag.status());
      Log()
          .Warn("[logid:%d] UploadPart occur an error: %s, partNumber: %d", logId_, msg, part)
          .IgnoreError();
      abandonUpload();
      return {TAV_MULTIPART_UPLOAD_ERROR, Status::Error("Destnation error, Message: " + msg)};
    }
    partEtags_.push_back({static_cast<int>(part), std::move(etag).value()});
    totalPartNum_ = part;
    if (*ended) break;
    // The block goes back before the next is taken: the stream holds one
    // block of the budget at a time.
    block->Reset();
    block = (*pool)->Acquire();
    if (!block.ok()) {
      Log().Warn("[logid:%d] get source object error: %s", logId_, block.status()).IgnoreError();
      abandonUpload();
      return {GET_OBJECT_ERROR, Status::Error("migration task timeout")};
    }
    const auto read_at = std::chrono::steady_clock::now();
    ended = fill(*block, &len);
    if (!ended.ok()) return readFailed(ended.status());
    metrics::RequestSeconds("source", read_at, std::chrono::steady_clock::now());
    if (total > kMaxObjectSize) {
      forceQuit_ = true;
      Log().Warn("[logid:%d] source object size: %d out of range", logId_, total).IgnoreError();
      abandonUpload();
      return {OBJECT_SIZE_OUT_OF_RANGE,
              Status::Error("source object size: " + std::to_string(total) + " out of range")};
    }
  }
  block->Reset();

  args.ContentLength = total;
  Status st = completeUpload(args);
  if (!st.ok()) {
    return destinationFailure(TAV_COMPLETE_MULTIPART_UPLOAD_ERROR, "complete multipart upload", st);
  }
  streamedSize_ = total;
  Log().Info("[logid:%d] complete multipart upload success, uploadId: %s, %d parts, %d bytes",
             logId_, uploadId_, totalPartNum_, total);
  return {TAV_OK, Status::OK()};
}

}  // namespace fl::mig_worker
