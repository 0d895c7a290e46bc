// Result codes of the task manager and task server, the control plane's
// status codes, and their printed-name tables. The tables are built once on
// first use and never change, so any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "utils/status.h"

namespace fl::common {

// Result codes of the task manager and the task server.
using MigrationErrorCodeType = int32_t;
inline constexpr MigrationErrorCodeType CODE_OK = 0;
inline constexpr MigrationErrorCodeType CODE_TASK_POOL_FULL = 450;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_TYPE = 451;
inline constexpr MigrationErrorCodeType CODE_TASK_QUOTA_REACHED = 455;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_ID = 459;

// "statusCode" of every control-plane response.
inline constexpr int32_t AGENT_STATUS_OK = 1;
inline constexpr int32_t AGENT_USER_NO_TASKS = 2;
inline constexpr int32_t AGENT_TASK_NOT_EXISTS = 3;
inline constexpr int32_t AGENT_TOKEN_EXPIRE = 4;

// Printed names of the MigrationErrorCodeType values (0 has none).
const std::map<int32_t, std::string>& StatusCodeMap();
// Printed name of a result code; "" for a code with no entry.
std::string StatusCodeName(int32_t code);

// Printed names of the control-plane status codes.
const std::map<int32_t, std::string>& AgentStatusMap();
// Printed name of a control-plane status code; "" for an unknown code.
std::string AgentStatusName(int32_t code);

// A result code with an error (AddTask, the quota check): error is ok
// exactly when code is CODE_OK.
struct CodeError {
  MigrationErrorCodeType code = CODE_OK;
  Status error;
};

// A result code with a message (CompleteTask, RenewTask): message is empty
// with CODE_OK.
struct CodeMessage {
  MigrationErrorCodeType code = CODE_OK;
  std::string message;
};

}  // namespace fl::common
