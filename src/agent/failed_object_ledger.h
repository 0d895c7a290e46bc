// The failed-object ledger: one JSON-lines file per migration task in the
// agent's data directory ("<DataPath>/failed-objects/<task>.jsonl"), with a
// line for every transfer that finished as failed. Operators read it to see
// which objects did not arrive and why, without the control plane.
//
// A line holds: "time" (UTC, RFC 3339 with milliseconds), "migrationTaskId",
// "transferId", the source ("srcBucket"/"srcObject", or "srcUrl" without
// its query), "dstBucket", "dstPrefix" (when the job has one: the worker
// puts the object under it), "dstObject", "size", "outcome" ("failed",
// "lease expired", "task deleted" or "refused": the agent refused the line
// and never handed it out), "retCode" (the worker's return code,
// for "failed"), "error" (the final error text), "serviceCode" and
// "requestId" when the error text carries a service error
// ("[Code: ...; Message: ...; RequestId: ...]"), "attempts" and "worker"
// (the address of the last attempt's worker, when known), "invalidLine"
// (true for an object-list line that was not a transfer).
//
// No key, token or signature is written: the transfer's keys are never
// part of a record, and every URL, in its own field or inside the error
// text, loses its query and fragment.
//
// A file that would grow past the size limit is rotated first: "x.jsonl"
// becomes "x.jsonl.1", "x.jsonl.1" becomes "x.jsonl.2" and so on; the
// oldest beyond the kept count is deleted.
//
// Threads: Append may be called from any thread; lines are written whole
// and in call order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/task_manager.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::agent {

class FailedObjectLedger {
 public:
  struct Options {
    std::string data_path;           // Agent.DataPath
    int64_t max_bytes = 64ll << 20;  // rotate before a file would exceed it
    int backups = 4;                 // rotated files kept per task
  };

  explicit FailedObjectLedger(Options options);

  // Appends the line of `f` to its task's file, creating the directory and
  // the file (mode 0640) as needed. Errors: the directory, open, rotation
  // or write error (the line is then not written; nothing else changes).
  Status Append(const common::FailedTransfer& f);

  // The file of migration task `id`: the id with every byte outside
  // [A-Za-z0-9._-] replaced by '_', at most 128 bytes ("_" for an empty id,
  // "." or ".."), plus ".jsonl".
  static std::string FileName(std::string_view id);
  // The directory the files go to.
  std::string Directory() const;

  // The JSON line (without its line feed) for `f` written at
  // `unix_millis`.
  static std::string Line(const common::FailedTransfer& f, int64_t unix_millis);

 private:
  Status Rotate(const std::string& path) FL_REQUIRES(mu_);

  const Options options_;
  Mutex mu_;
};

// `text` with every URL in it ("scheme://...") cut off at its query or
// fragment, as UrlForLog does for a single URL.
std::string ScrubUrls(std::string_view text);

}  // namespace fl::agent
