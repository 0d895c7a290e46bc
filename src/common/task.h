// The two records of one object transfer: TransferTask (the agent's record,
// queued and leased by the task manager) and TaskInfo (the worker's record,
// sent by the task server), the worker's completion report, and their
// conversions.
//
// Threads: a TransferTask is filled by one dispatch thread before it is
// buffered and offered to the task manager; from then on its descriptive
// fields (everything but the state fields listed on the record) are never
// written again and may be read from any thread. The state fields belong to
// the task manager's pool mutex once the transfer has been offered (see
// task_manager.h). TaskInfo is a plain value owned by whoever holds it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/transfer_codes.h"
#include "utils/status.h"

namespace fl::common {

namespace rpc {
class CborWriter;
}  // namespace rpc

// The one list of the fields a TaskInfo carries on the wire, in the order
// of the record: X(name, kind, copied). `kind` is Int (a signed integer of
// the member's own width, range-checked on reading), Text, Bytes (raw
// bytes: a binary value on the wire, a text accepted on reading) or Bool.
// `copied` says whether toTranstask copies the field from the TransferTask
// of the same name (RequestId is never filled on the agent's side).
// Conversion, the JSON/CBOR form and the size estimate are all driven by
// this list; both structs must have every field of it.
#define FL_TASK_INFO_WIRE_FIELDS(X)                                                      \
  X(Type, Int, true)                                                                     \
  X(SrcType, Int, true)                                                                  \
  X(SrcAkEncrypt, Bytes, true)                                                           \
  X(SrcSkEncrypt, Bytes, true)                                                           \
  X(SrcEndpoint, Text, true)                                                             \
  X(SrcBucketName, Text, true)                                                           \
  X(SrcObjectName, Text, true)                                                           \
  X(SrcRegion, Text, true)                                                               \
  X(SrcStorageClass, Text, true)                                                         \
  X(DstAkEncrypt, Bytes, true)                                                           \
  X(DstSkEncrypt, Bytes, true)                                                           \
  X(DstEndpoint, Text, true)                                                             \
  X(DstBucketName, Text, true)                                                           \
  X(DstObjectName, Text, true)                                                           \
  X(DstRegion, Text, true)                                                               \
  X(DstPrefix, Text, true)                                                               \
  X(DstStorageClass, Text, true)                                                         \
  X(DstBucketStorageClass, Text, true)                                                   \
  X(DstAcl, Text, true)                                                                  \
  X(EncryptionType, Int, true)                                                           \
  X(MigTaskInfoId, Text, true)                                                           \
  X(TaskId, Text, true)                                                                  \
  X(Strategy, Int, true)                                                                 \
  X(RequestId, Text, false)                                                              \
  X(ObjectSize, Int, true)                                                               \
  X(SrcObjectUrl, Text, true)                                                            \
  X(ErrTask, Bool, true)

// One transfer as the worker sees it. Byte-string fields hold raw bytes.
struct TaskInfo {
  TaskType Type = MIGRATION_TASK_TYPE;
  int32_t SrcType = 0;
  std::string SrcAk;         // plain text; filled by the worker only, never sent
  std::string SrcSk;         // plain text; filled by the worker only, never sent
  std::string SrcAkEncrypt;  // bytes, as the control plane delivered them
  std::string SrcSkEncrypt;  // bytes
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string DstAk;         // plain text; filled by the worker only, never sent
  std::string DstSk;         // plain text; filled by the worker only, never sent
  std::string DstAkEncrypt;  // bytes
  std::string DstSkEncrypt;  // bytes
  std::string DstEndpoint;
  std::string DstBucketName;
  std::string DstObjectName;
  std::string DstRegion;
  std::string DstPrefix;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  std::string DstAcl;
  int EncryptionType = 0;  // 0: the *Encrypt fields are plain bytes; else encrypted
  std::string MigTaskInfoId;
  std::string TaskId;
  int32_t Strategy = 0;
  std::string RequestId;  // never filled
  int64_t ObjectSize = 0;
  std::string SrcObjectUrl;  // URL-list tasks only
  bool ErrTask = false;      // the list-file line was not a valid transfer

  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

// One transfer as the agent holds it. Owned by its migration task's
// list-file buffer (held there by std::shared_ptr); the task manager only
// references it while it is queued or leased.
//
// State fields, written by the task manager under its pool mutex once the
// transfer has been offered to it: Status, CurRetryTime, TaskSendtime,
// TaskLastestSendTime, ErrorInfo, Failed, LastClientIP, LeaseConnection, LeaseHost,
// LeaseOrphaned. Readers on other threads take them
// through TaskManager::ReadTransferState.
struct TransferTask {
  TaskType Type = MIGRATION_TASK_TYPE;  // selects the task pool
  int32_t SrcType = 0;
  std::string SrcAkEncrypt;  // bytes
  std::string SrcSkEncrypt;  // bytes
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string SrcObjectUrl;
  std::string DstAkEncrypt;  // bytes
  std::string DstSkEncrypt;  // bytes
  std::string DstEndpoint;
  std::string DstBucketName;
  std::string DstObjectName;
  std::string DstRegion;
  std::string DstPrefix;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  std::string DstAcl;
  int EncryptionType = 1;
  std::string MigTaskInfoId;
  std::string TaskId;  // transfer id; key of the task manager's online map
  int32_t Strategy = 0;
  std::string RequestId;  // never filled
  int64_t TaskCreatetime = 0;       // Unix seconds
  int64_t TaskSendtime = 0;         // first hand-out, Unix seconds (state)
  int64_t TaskLastestSendTime = 0;  // latest hand-out or renewal (state)
  int64_t TaskExpiretime = 0;       // lease length in seconds
  int32_t MaxRetryTime = 0;         // re-queues allowed
  int32_t CurRetryTime = 0;         // re-queues so far (state)
  int64_t Offset = 0;               // list-file offset just behind this line
  TaskStatus Status = TASK_STATUS_READY;  // (state)
  int64_t ObjectSize = 0;
  std::string ErrorInfo;  // why it failed for good (state)
  // Finished as failed: its last attempt failed, its last lease expired, or
  // its migration task was gone at hand-out (state). A transfer that
  // succeeds on its last allowed attempt is not failed, although its
  // CurRetryTime has reached MaxRetryTime.
  bool Failed = false;
  // The address the worker gave when this transfer was last handed out
  // ("" when not known); for failure records only (state).
  std::string LastClientIP;
  // The holder of the current lease (state): the task-server connection it
  // was handed out on (0: handed out inside the process) and that
  // connection's peer host; LeaseOrphaned once that connection has closed.
  uint64_t LeaseConnection = 0;
  std::string LeaseHost;
  bool LeaseOrphaned = false;
  bool ErrTask = false;

  // Sets TaskId to "_" + SrcBucketName + "_" + SrcObjectName + "_" +
  // TaskCreatetime (decimal) + "_" + a fresh version-4 UUID. Called once,
  // after the record is filled and before it is buffered.
  void Gen_transfer_id();

  // Transfer steps, called by the task manager under the pool mutex with the
  // current Unix time.
  // Marks the transfer handed out: RUNNING; TaskSendtime on the first
  // hand-out only (CurRetryTime 0); TaskLastestSendTime = now.
  void send(int64_t now);
  // Restarts the lease: TaskLastestSendTime = now.
  void renew(int64_t now);
  // Expires a RUNNING lease when now - TaskLastestSendTime > TaskExpiretime:
  // back to READY with one more retry while retries remain, otherwise
  // finished (SUCCESS, Failed) with ErrorInfo "the migrate task has expired"
  // unless an error text is already set. Returns the (possibly new) Status.
  TaskStatus evaluate_status(int64_t now);
};

// A worker's report of one transfer's outcome ("TaskServer.NotifyTask").
struct CompleteTaskRequest {
  int32_t TaskType = MIGRATION_TASK_TYPE;
  std::string TaskId;
  int32_t RetCode = 0;   // 0: succeeded; anything else: failed
  std::string ErrInfo;   // becomes ErrorInfo when the failure is final
  std::string ClientIP;  // the worker's address, used in messages

  friend bool operator==(const CompleteTaskRequest&, const CompleteTaskRequest&) = default;
};

#define FL_TASK_FIELD_IN_BOTH_(name, kind, copied)                                 \
  static_assert(sizeof(TaskInfo::name) > 0 && sizeof(TransferTask::name) > 0);
FL_TASK_INFO_WIRE_FIELDS(FL_TASK_FIELD_IN_BOTH_)
#undef FL_TASK_FIELD_IN_BOTH_

// The record sent to a worker for `t`. Copies the descriptive fields under
// the same names; the plain-text keys (SrcAk, SrcSk, DstAk, DstSk) and
// RequestId stay empty, and the agent's bookkeeping fields are not sent.
// Reads only fields that are constant after buffering, so it needs no lock.
TaskInfo toTranstask(const TransferTask& t);

// TaskInfo as a JSON/CBOR object keyed by the field names ("Type",
// "SrcType", ..., "ErrTask"). Byte-string fields (the four *Encrypt) are
// binary values so CBOR carries the raw bytes. The plain-text key fields
// are never written.
nlohmann::json ToJson(const TaskInfo& info);
// The TaskInfo of a JSON/CBOR object written by ToJson. A missing or null
// field keeps its default; unknown keys are ignored. A field of the wrong
// type (a string where a number belongs, a fraction, a number out of the
// field's range, a non-object document) answers an error (kInvalidArgument)
// naming the record and the field.
// Byte-string fields accept a binary value or a text string. Never throws.
Result<TaskInfo> TaskInfoFromJson(const nlohmann::json& j);

// An upper estimate of the encoded size of `t` (its texts and bytes plus
// the field names and CBOR headers).
size_t EncodedSizeEstimate(const TaskInfo& t);
// The same for the record toTranstask(t) gives, without making it.
size_t EncodedSizeEstimate(const TransferTask& t);

// Writes the CBOR of `info` exactly as encoding ToJson(info) as a record
// gives it (rpc::AppendFrame), without building the JSON object.
void WriteTaskInfo(const TaskInfo& info, rpc::CborWriter& w);
// Writes the CBOR of toTranstask(t), the same bytes, without making the
// TaskInfo: the task server's hand-out encodes leased transfers with this.
// Reads only fields that are constant after buffering.
void WriteTaskInfo(const TransferTask& t, rpc::CborWriter& w);

}  // namespace fl::common
