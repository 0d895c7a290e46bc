// Shared numeric codes of the transfer model: task-pool types, transfer
// states, source kinds, migration-task running states, overwrite strategies
// and the worker's result codes, plus the provider-name table `CloudType`
// and the result codes' printed names. All are plain integers on the wire
// and in memory. The tables are built once on first use and never change, so
// any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace fl::common {

// Task-pool type. A type is valid when 0 <= type < TYPE_MAX.
using TaskType = int32_t;
inline constexpr TaskType MIGRATION_TASK_TYPE = 0;
inline constexpr TaskType TYPE_MAX = 1;  // number of task types (and pools)

// Life-cycle state of one transfer.
// TASK_STATUS_SUCCESS means finished: succeeded while CurRetryTime <
// MaxRetryTime, failed once CurRetryTime has reached MaxRetryTime.
using TaskStatus = int32_t;
inline constexpr TaskStatus TASK_STATUS_SUCCESS = 0;
inline constexpr TaskStatus TASK_STATUS_READY = 1;
inline constexpr TaskStatus TASK_STATUS_RUNNING = 2;

// Source kinds (`SrcType`). 0 is no kind; no source adapter accepts it.
inline constexpr int32_t MIGRATE_FROM_COS_TO_TAV = 1;
inline constexpr int32_t MIGRATE_FROM_OSS_TO_TAV = 2;
inline constexpr int32_t MIGRATE_FROM_OBS_TO_TAV = 3;
inline constexpr int32_t MIGRATE_FROM_KODO_TO_TAV = 4;
inline constexpr int32_t MIGRATE_FROM_FDS_TO_TAV = 5;
inline constexpr int32_t MIGRATE_FROM_S3_TO_TAV = 6;
inline constexpr int32_t MIGRATE_FROM_KS3_TO_TAV = 7;
inline constexpr int32_t MIGRATE_FROM_TAV_TO_TAV = 8;
inline constexpr int32_t MIGRATE_FROM_HTTP_TO_TAV = 9;
inline constexpr int32_t MIGRATE_FROM_TOS_TO_TAV = 10;

// Running status of a migration task as the control plane lists it. Only
// RUNNING turns list-file lines into transfers.
inline constexpr int32_t MIGRATION_STATUS_NOTREADY = 0;
inline constexpr int32_t MIGRATION_STATUS_READY = 1;
inline constexpr int32_t MIGRATION_STATUS_RUNNING = 2;
inline constexpr int32_t MIGRATION_STATUS_PAUSE = 3;
inline constexpr int32_t MIGRATION_STATUS_DONE = 4;
inline constexpr int32_t MIGRATION_STATUS_DELETED = 5;
inline constexpr int32_t MIGRATION_STATUS_DONE_WITH_FAILED = 6;
inline constexpr int32_t MIGRATION_STATUS_ALL_FAILED = 7;
inline constexpr int32_t MIGRATION_STATUS_INCREASE_RUNNING = 8;

// Overwrite strategies: how the worker treats an object that already exists
// at the destination.
inline constexpr int32_t FORCE_OVERWRITE = 0;
inline constexpr int32_t KEEP_DESTINATION = 1;
inline constexpr int32_t KEEP_NEWER = 2;

// Result of one transfer in the worker. Only TAV_OK is a success; the worker
// reports return code 0 to the task server exactly for TAV_OK. The agent's
// metrics and the worker's access log print them by name.
using WorkerErrorCodeType = int32_t;
inline constexpr WorkerErrorCodeType TAV_OK = 1;
inline constexpr WorkerErrorCodeType TAV_PUT_OBJECT_ERROR = 2;
inline constexpr WorkerErrorCodeType TAV_NEW_BODY_STREAM_ERROR = 3;
inline constexpr WorkerErrorCodeType TAV_INIT_MULTIPART_UPLOAD_ERROR = 4;
inline constexpr WorkerErrorCodeType TAV_MULTIPART_UPLOAD_ERROR = 5;
inline constexpr WorkerErrorCodeType TAV_COMPLETE_MULTIPART_UPLOAD_ERROR = 6;
inline constexpr WorkerErrorCodeType MAXIMUM_PART_LIMIT_EXCEEDED = 7;
inline constexpr WorkerErrorCodeType GET_OBJECT_META_ERROR = 8;
inline constexpr WorkerErrorCodeType GET_SRC_OBJECT_LASTMODIFIED_ERROR = 9;
inline constexpr WorkerErrorCodeType GET_OBJECT_ERROR = 10;
inline constexpr WorkerErrorCodeType INIT_TASK_INSTANCE_ERROR = 11;
inline constexpr WorkerErrorCodeType DESTINATION_STORAGE_CLASS_ERROR = 12;
inline constexpr WorkerErrorCodeType CONTENT_LENGTH_NOT_EQUAL = 13;
inline constexpr WorkerErrorCodeType GET_DST_OBJECT_LASTMODIFIED_ERROR = 14;
inline constexpr WorkerErrorCodeType NOT_SUPPORT_UPLOAD_TYPE_ERROR = 15;
inline constexpr WorkerErrorCodeType OBJECT_SIZE_OUT_OF_RANGE = 16;
inline constexpr WorkerErrorCodeType TAV_CHECK_OBJECT_ERROR = 17;
inline constexpr WorkerErrorCodeType TAV_PUT_ACL_ERROR = 18;

// Result code -> printed name. The name equals the constant's name except
// for 9, which prints as "GET_OBJECT_LASTMODIFIED_ERROR".
const std::map<int32_t, std::string>& WorkerErrorsMap();
// Printed name of a result code; "" for an unknown code.
std::string WorkerErrorName(int32_t code);

// The control plane's provider name (upper case) -> source kind.
const std::map<std::string, int32_t, std::less<>>& CloudType();
// The source kind of a provider name, looked up upper-cased ("s3" -> 6);
// 0 for a name not in the table.
int32_t CloudTypeOf(std::string_view provider);

}  // namespace fl::common
