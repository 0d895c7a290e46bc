// AgentClient: the agent's signed client of the control plane, and the JSON
// records of its four calls (initialization, list, update, quit).
//
// Request bodies are written with their keys in a fixed order, empty lists
// as empty arrays and byte strings as standard Base64. Answers are decoded
// the lenient way the control plane expects: keys matched without regard to
// letter case (an exact spelling wins over a folded one), unknown keys
// ignored, missing or null keys left at zero. A key of the wrong JSON type,
// a fraction or out-of-range number where an integer belongs, bad Base64, a
// document that is not a JSON object, an answer longer than
// kMaxAnswerBodyBytes or a "result" list longer than kMaxAnswerItems is an
// error (ErrorCode::kInvalidArgument or kResourceExhausted), never a crash.
// Decoding takes time and memory linear in the answer's size, whatever its
// number of distinct member names: only members the records use are kept.
//
// An answer that is not JSON at all (an error page of a proxy or of a wrong
// Server.Path) is reported by the client's calls with its HTTP status and
// first bytes: "control plane answered HTTP 404 with a body that is not
// JSON: "<html>..."" (a status of 400 and above keeps the service error's
// code "MalformedJSON").
//
// Threads: an AgentClient is immutable after construction; any number of
// threads may call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qmx/core/client.h"
#include "qmx/core/retry.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace fl::agent {

// Largest answer body read (bytes) and longest "result" list accepted.
inline constexpr int64_t kMaxAnswerBodyBytes = int64_t{16} << 20;
inline constexpr size_t kMaxAnswerItems = 100000;

// ---- request records ----

struct FailedTaskItem {
  std::string objectName;
  int64_t size = 0;
  std::string errInfo;
};

struct UpdateTaskReqItem {
  std::string name;
  std::string taskId;
  int64_t finishedCount = 0;
  int64_t failedCount = 0;
  int64_t totalBytes = 0;
  int64_t offset = 0;
  bool sliceDispatchDone = false;
  bool dispatchDone = false;
  bool needUpdateListUrl = false;
  std::vector<FailedTaskItem> failedTasks;
};

// {"taskIdList":[...]}
std::string EncodeAgentInitializationConfig(const std::vector<std::string>& task_ids);
// {"taskUpdateInfo":[...],"agentToken":"..."}
std::string EncodeAgentUpdateReqConfig(const std::vector<UpdateTaskReqItem>& items,
                                       const std::string& agent_token);
// {"agentToken":"..."}
std::string EncodeAgentQuitReqConfig(const std::string& agent_token);

// ---- answer records ----

// One migration task as the control plane lists it. Byte-string fields hold
// the decoded bytes.
struct TaskInfoItem {
  std::string Name;
  std::string TaskId;
  int64_t RunningStatus = 0;
  int64_t MigrationDone = 0;
  int32_t Strategy = 0;
  std::string SrcAkEncrypt;
  std::string SrcSkEncrypt;
  std::string SrcProvider;
  std::string SrcBucket;
  std::string SrcPrefix;
  std::string SrcEndpoint;
  std::string SrcRegion;
  std::string UrlList;
  std::string DstAkEncrypt;
  std::string DstSkEncrypt;
  std::string DstBucket;
  std::string DstPrefix;
  std::string DstEndpoint;
  std::string DstRegion;
  std::string DstAcl;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  int64_t TotalCount = 0;
  int64_t TotalBytes = 0;
  int64_t FinishedCount = 0;
  int64_t FailedCount = 0;
  std::string ListFileSliceUrl;
  std::string ListFileSliceName;
  int64_t ListFileSliceIndex = 0;
  int64_t Offset = 0;
  bool DispatchDone = false;
  int64_t DailyStartTime = 0;
  int64_t DailyEndTime = 0;

  friend bool operator==(const TaskInfoItem&, const TaskInfoItem&) = default;
};

struct UpdateResItem {
  std::string Name;
  std::string TaskId;
  bool DispatchDone = false;
  std::string NextSliceFileName;
  std::string NextSliceFileUrl;
  bool NextUrlValid = false;
  int64_t StatusCode = 0;

  friend bool operator==(const UpdateResItem&, const UpdateResItem&) = default;
};

struct AgentInitResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<TaskInfoItem> Result;
  int64_t TotalCount = 0;
  std::string AgentToken;

  friend bool operator==(const AgentInitResBody&, const AgentInitResBody&) = default;
};

struct AgentListTaskResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<TaskInfoItem> Result;
  int64_t TotalCount = 0;

  friend bool operator==(const AgentListTaskResBody&, const AgentListTaskResBody&) = default;
};

struct AgentUpdateResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<UpdateResItem> Result;
  int64_t TotalCount = 0;

  friend bool operator==(const AgentUpdateResBody&, const AgentUpdateResBody&) = default;
};

// Decoders of the answer bodies (see the file comment for the rules).
Result<AgentInitResBody> DecodeAgentInitResBody(std::string_view json);
Result<AgentListTaskResBody> DecodeAgentListTaskResBody(std::string_view json);
Result<AgentUpdateResBody> DecodeAgentUpdateResBody(std::string_view json);

// Standard Base64 (RFC 4648, padded).
std::string Base64Encode(std::string_view bytes);
// Fails (kInvalidArgument) on a character outside the alphabet, bad
// padding or a length that is not a multiple of 4.
Result<std::string> Base64Decode(std::string_view text);

// ---- the client ----

// Settings of a client beyond the four of NewClientWithConfig.
struct AgentClientOptions {
  // Request path of every call (Server.Path).
  std::string path = "/";
  // Retry policy of the signed core; null means its default back-off.
  std::shared_ptr<const qmx::RetryPolicy> retry;
  // Where the core sleeps between attempts; null means the real clock.
  Clock* sleeper = nullptr;
  // Whole-exchange limit of each attempt (used in whole seconds).
  int64_t timeout_in_millis = qmx::DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS;
};

class AgentClient {
 public:
  AgentClient(qmx::QmxClientConfiguration config, std::string path);

  const qmx::QmxClientConfiguration& GetQmxClientConfig() const {
    return core_.GetQmxClientConfig();
  }

  // POST ?initialization= with the body.
  Result<AgentInitResBody> agentInitialization(std::string body) const;
  // GET ?listTask=&agentToken=<token>.
  Result<AgentListTaskResBody> agentListTask(const std::string& agent_token) const;
  // PUT ?update= with the body.
  Result<AgentUpdateResBody> agentUpdataTask(std::string body) const;
  // PUT ?quit= with the body; the answer's body is not read.
  Status agentQuitTask(std::string body) const;

  // A successful exchange: the HTTP status and the body read.
  struct Answer {
    int status = 0;
    std::string body;
  };

 private:
  // Sends one call; on success returns the answer (its body empty when
  // `read_body` is false). A status above 399 returns the core's service
  // error; one whose body is no JSON error record ("MalformedJSON") says
  // "control plane answered HTTP <status> with a body that is not JSON:
  // <its first bytes, quoted>".
  Result<Answer> Call(const std::string& method, const std::string& query_key,
                      const std::string* agent_token, std::string* body, bool read_body) const;

  qmx::QmxClient core_;
  const std::string path_;
};

// Errors "accessKeyId should not be empty" / "secretKey should not be
// empty" (kInvalidArgument). Also initialises the store library's shared
// HTTP client with the redirect flag.
Result<std::shared_ptr<AgentClient>> NewClientWithConfig(const std::string& access_key_id,
                                                         const std::string& secret_access_key,
                                                         const std::string& endpoint,
                                                         bool redirect_disabled,
                                                         const AgentClientOptions& options = {});

}  // namespace fl::agent
