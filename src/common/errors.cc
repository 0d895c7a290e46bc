/*
 * Turns numeric codes into printed names through two fixed tables, one for task result codes and
 * one for control-plane statuses. Both name functions share one lookup, so a code without an
 * entry, such as CODE_OK, gives an empty string instead of an error.
 */
#include "common/errors.h"

namespace fl::common {
namespace {

std::string Lookup(const std::map<int32_t, std::string>& table, int32_t code) {
  auto it = table.find(code);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

const std::map<int32_t, std::string>& StatusCodeMap() {
  // The map is never deleted, so references to it stay valid even while other statics are being
  // destroyed at exit.
  static const auto* const kTable = new std::map<int32_t, std::string>{
      {CODE_TASK_POOL_FULL, "CODE_TASK_POOL_FULL"},
      {CODE_INVALID_TASK_TYPE, "CODE_INVALID_TASK_TYPE"},
      {CODE_TASK_QUOTA_REACHED, "CODE_TASK_QUOTA_REACHED"},
      {CODE_INVALID_TASK_ID, "CODE_INVALID_TASK_ID"},
  };
  return *kTable;
}

std::string StatusCodeName(int32_t code) { return Lookup(StatusCodeMap(), code); }

const std::map<int32_t, std::string>& AgentStatusMap() {
  static const auto* const kTable = new std::map<int32_t, std::string>{
      {AGENT_STATUS_OK, "AGENT_STATUS_OK"},
      {AGENT_USER_NO_TASKS, "AGENT_USER_NO_TASKS"},
      {AGENT_TASK_NOT_EXISTS, "AGENT_TASK_NOT_EXISTS"},
      {AGENT_TOKEN_EXPIRE, "AGENT_TOKEN_EXPIRE"},
  };
  return *kTable;
}

std::string AgentStatusName(int32_t code) { return Lookup(AgentStatusMap(), code); }

}  // namespace fl::common
