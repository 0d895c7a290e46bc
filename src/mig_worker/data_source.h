// The source adapter contract: how a migration task reads one source object,
// whatever the provider, and the helpers every adapter shares.
//
// A task makes its adapter once with newDataSource, asks getMeta once for
// the object's length, headers and destination class, and then reads the
// object through getBodyStream: whole for a single upload, or one range per
// part for a multipart upload. Object-store adapters do all their metadata
// and ACL talking while they are built; afterwards their only network calls
// are the reads of the object's bytes.
//
// Threads: an adapter belongs to one task and is never written after its
// constructor returns, so several part runners of that task may call
// getBodyStream on it at the same time. getMeta and getLastModified only
// read. The helpers below keep no state.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/task.h"
#include "qmx/core/body.h"
#include "qmx/http/http.h"
#include "qmx/services/tav/api/model.h"
#include "utils/status.h"

namespace fl::mig_worker {

// One read request. For a multipart upload it is also the record the task
// keeps for each part.
struct TavUploadInfo {
  // Destination multipart upload id; empty for a whole-object read. A
  // non-empty value asks for the range alone.
  std::string uploadId;
  // Part number from 1; adapters do not read it.
  int64_t partNumber = 0;
  // First and last byte offsets of the range, inclusive.
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  // Bytes expected: rangeEnd - rangeStart + 1 for a part, the object's
  // length from getMeta for a whole read.
  int64_t contentLength = 0;
};

// What getMeta reports: a storage-class label for the task's log line and
// the prepared destination arguments (ContentLength is the object's length;
// StorageClass the destination class the source class maps to; CannedAcl
// the ACL rule's choice or empty).
struct SourceMeta {
  std::string storageClass;
  qmx::tav::api::PutObjectArgs args;
};

// The object version an adapter checked when it was built: the validators
// its metadata read gave. Every read the adapter makes is pinned to them, so
// the bytes of one copy all come from that version. Both empty: the source
// gave none, and reads cannot be pinned.
struct SourceVersion {
  std::string etag;          // as sent, quotes (and a weak "W/") included
  std::string lastModified;  // the Last-Modified header text as sent

  bool operator==(const SourceVersion&) const = default;
};

// The text of a read that found the source object replaced since its
// metadata was read (a failed If-Match, a 200 to an If-Range request, or an
// answer naming another version).
inline constexpr std::string_view kSourceChangedText = "source object changed during the copy";

// The whole body of a source object read piece by piece, for a source
// that declares no length: the reader never holds more than the piece it
// was given room for. Closes its response when destroyed. One thread at a
// time.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  // Fills `dest` from the body. Returns the bytes read: dest.size(), or
  // fewer only when the body has ended (0 once it has). A broken or failed
  // body fails with "init bodyStream error: %s", and so does every later
  // call.
  virtual Result<size_t> ReadFull(std::span<char> dest) = 0;
};

// A SourceStream over a response body; its reads are booked on the
// worker's source read cap (DefaultSourceReadLimit) as every source read is.
std::unique_ptr<SourceStream> NewSourceStream(std::shared_ptr<qmx::http::ReadCloser> body);

class DataSource {
 public:
  DataSource() = default;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;
  virtual ~DataSource() = default;

  // Reads the bytes `info` asks for into a Body the caller owns.
  //
  // `dest` empty: the Body owns its bytes (read into fresh memory).
  // `dest` non-empty: the bytes are read straight into the front of `dest`
  // with their MD5 computed in the same pass, and the Body borrows them
  // (qmx::NewBodyReadInto); nothing is copied. The caller keeps `dest` alive
  // and unchanged until the Body and every request it went into are done
  // with. `dest` must hold at least info.contentLength bytes (checked:
  // kInvalidArgument otherwise). This is the path of multipart part reads
  // from a pooled buffer (fl::BufferPool). A whole read of unknown length
  // (contentLength < 0, a URL source that declared none) takes the body to
  // its end: into `dest` when given, failing with "init bodyStream error"
  // (kResourceExhausted) once it would overflow `dest`, which bounds the
  // memory such a read can take; into fresh memory without limit otherwise.
  //
  // The result holds exactly info.contentLength bytes; a source that sends
  // a different number of bytes (a short body, a server ignoring Range)
  // fails the read rather than returning other bytes. Any response received
  // is closed before this returns. Safe to call from several threads at once.
  Result<qmx::Body> getBodyStream(const TavUploadInfo& info, std::span<char> dest = {}) const;

  // The source object's last-modified text, as the source gave it or in
  // "Mon, 02 Jan 2006 15:04:05 GMT" form (see each adapter).
  virtual std::string getLastModified() const = 0;

  // The label and a copy of the prepared arguments.
  virtual SourceMeta getMeta() const = 0;

  // The version every read is pinned to; a read that finds another version
  // fails with SourceChangedError (kSourceChangedText).
  const SourceVersion& version() const { return version_; }

  // Opens the whole object as a stream: the read of an object whose length
  // is not known (getMeta's ContentLength -1), taken block by block. Fails
  // with kInvalidArgument for sources whose length is always known.
  virtual Result<std::unique_ptr<SourceStream>> openStream() const;

 protected:
  // Set by the adapter's constructor from its metadata read.
  SourceVersion version_;

  // The adapter's read; `dest` already checked as described above.
  virtual Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const = 0;
};

// The adapter for task.SrcType (not the task-pool Type): 1 COS, 2 OSS,
// 3 OBS, 4 KODO, 5 FDS, 6 S3, 7 KS3, 8 TAV, 9 HTTP, 10 TOS. A kind whose
// adapter is not in this build, or any other value, fails with
// "taskType: %d not suppost". A constructor error is returned unchanged.
// The task's keys must already be decrypted and its fields completed. The
// adapter may update `task` (the HTTP source sets ObjectSize to the length
// the source declares); it keeps no reference to `task` after returning.
Result<std::unique_ptr<DataSource>> newDataSource(common::TaskInfo& task, uint32_t logid);

// The provider name of a source kind ("COS", ..., "TOS"); "" for others.
std::string_view SourceProviderName(int32_t src_type);

// --- Shared helpers of the adapters -----------------------------------------

// The HTTP range text of a part read: "bytes=<start>-<end>".
std::string RangeText(int64_t range_start, int64_t range_end);

// The restore-window check of archived objects. `restore` is the source's
// restore status, e.g. `ongoing-request="false", expiry-date="Fri, 23 Dec
// 2026 00:00:00 GMT"`. True (readable) exactly when it splits at '"' into 5
// pieces and the 4th parses as an RFC 1123 GMT date strictly after `now`.
// `pad_one_digit_day`: a 28-character date gets a "0" after its 5th
// character first (a source writing "Fri, 3 Dec ..." days).
bool RestoreWindowOpen(std::string_view restore, std::time_t now, bool pad_one_digit_day = false);

// Unix seconds of "Mon, 02 Jan 2006 15:04:05 GMT" (English names, zone
// exactly "GMT"); kInvalidArgument when the text is not in that form.
Result<int64_t> ParseRfc1123Gmt(std::string_view text);

// Writes Unix seconds in that form.
std::string FormatRfc1123Gmt(int64_t unix_seconds);

// Reads `stream` into a Body for `info` (into `dest` when non-empty, as
// getBodyStream describes) and applies a length check. The stream is not
// closed. A contentLength < 0 reads the stream to its end (into `dest`, at
// most its size, when given) with no check. Every read is booked on the
// worker's source read cap (DefaultSourceReadLimit), which may make it wait.
//   `declared_length` == kTwoValueCheck: two-value check. The stream must
//   deliver exactly contentLength bytes: after them it is probed for more,
//   and trailing bytes (a server that ignored Range, an object that grew)
//   fail the read; they are counted for the message up to 1 MiB past the
//   expected end, then reading stops.
//   otherwise: three-value check. `declared_length` is the length the read
//   response declares (-1 when none, which then counts as contentLength);
//   the body size and it must both equal contentLength. Bytes beyond
//   contentLength are never read.
// Errors: "init bodyStream error: %s" for a failed or short read (a stream
// ending early gives "EOF"); "get body stream size: %d not match the actual
// content length: %d" (two-value) or "get body stream size: %d not match the
// actual content length: %d, or content_length: %d" (three-value); a `dest`
// smaller than contentLength: kInvalidArgument.
inline constexpr int64_t kTwoValueCheck = -2;

// The error of a read that found another version: kSourceChangedText and,
// after it, `detail` when given ("...: ETag ... was ...").
Status SourceChangedError(std::string_view detail = {});

// True for the error SourceChangedError makes (a generic error whose text
// begins with kSourceChangedText; ErrorCode has no value of its own for it).
bool IsSourceChanged(const Status& st);

// A failed read of a pinned request: a 412 answer (the If-Match precondition
// failed) becomes SourceChangedError; any other error is returned as it is.
Status PinnedReadError(const Status& st);

// The If-Match value of a pinned read: the version's ETag when it is a
// strong one ("" otherwise: a weak tag never matches under If-Match, and no
// tag means no precondition).
std::string IfMatchValue(const SourceVersion& v);

// Checks the validators of a read's answer against the pinned version: an
// ETag that both have must be equal; without one on either side, a
// Last-Modified that both have must be equal. A validator the answer lacks
// is not judged. Otherwise SourceChangedError naming what was answered.
Status CheckAnswerVersion(const SourceVersion& pinned, std::string_view etag,
                          std::string_view last_modified);
Result<qmx::Body> ReadSizedBody(qmx::http::ReadCloser& stream, const TavUploadInfo& info,
                                std::span<char> dest, int64_t declared_length);

}  // namespace fl::mig_worker
