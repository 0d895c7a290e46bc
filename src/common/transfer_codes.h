// Shared numeric codes of the transfer model: task-pool types, transfer
// states, source kinds, migration-task running states and overwrite
// strategies, plus the provider-name table `CloudType`. All are plain
// integers on the wire and in memory. The tables are built once on first use
// and never change, so any thread may read them.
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

// The control plane's provider name (upper case) -> source kind.
const std::map<std::string, int32_t, std::less<>>& CloudType();
// The source kind of a provider name, looked up upper-cased ("s3" -> 6);
// 0 for a name not in the table.
int32_t CloudTypeOf(std::string_view provider);

}  // namespace fl::common
