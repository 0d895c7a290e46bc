// The worker's result codes for one transfer and their printed names (the
// access log prints them). The table is built once on first use and never
// changes, so any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fl::mig_worker {

// Result of one transfer in the worker. Only TAV_OK is a success; the worker
// reports return code 0 to the task server exactly for TAV_OK.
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

// The return code reported to the task server for a result: 0 for TAV_OK,
// -1 for anything else.
inline int32_t NotifyRetCode(WorkerErrorCodeType code) { return code == TAV_OK ? 0 : -1; }

}  // namespace fl::mig_worker
