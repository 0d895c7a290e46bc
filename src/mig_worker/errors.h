// The worker's result codes for one transfer and their printed names (the
// access log prints them). They are shared with the agent's metrics and
// defined with the other transfer codes in common; the worker's code names
// them from here.
#pragma once

#include <cstdint>

#include "common/transfer_codes.h"

namespace fl::mig_worker {

using common::CONTENT_LENGTH_NOT_EQUAL;
using common::DESTINATION_STORAGE_CLASS_ERROR;
using common::GET_DST_OBJECT_LASTMODIFIED_ERROR;
using common::GET_OBJECT_ERROR;
using common::GET_OBJECT_META_ERROR;
using common::GET_SRC_OBJECT_LASTMODIFIED_ERROR;
using common::INIT_TASK_INSTANCE_ERROR;
using common::MAXIMUM_PART_LIMIT_EXCEEDED;
using common::NOT_SUPPORT_UPLOAD_TYPE_ERROR;
using common::OBJECT_SIZE_OUT_OF_RANGE;
using common::TAV_CHECK_OBJECT_ERROR;
using common::TAV_COMPLETE_MULTIPART_UPLOAD_ERROR;
using common::TAV_INIT_MULTIPART_UPLOAD_ERROR;
using common::TAV_MULTIPART_UPLOAD_ERROR;
using common::TAV_NEW_BODY_STREAM_ERROR;
using common::TAV_OK;
using common::TAV_PUT_ACL_ERROR;
using common::TAV_PUT_OBJECT_ERROR;
using common::WorkerErrorCodeType;

using common::WorkerErrorName;
using common::WorkerErrorsMap;

// The return code reported to the task server for a result: 0 for TAV_OK,
// -1 for anything else.
inline int32_t NotifyRetCode(WorkerErrorCodeType code) { return code == TAV_OK ? 0 : -1; }

}  // namespace fl::mig_worker
