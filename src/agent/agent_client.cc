#include "agent/agent_client.h"

#include <array>
#include <functional>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/metrics.h"
#include "qmx/auth/signer.h"
#include "qmx/core/body.h"
#include "qmx/core/request.h"
#include "qmx/http/http.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

using OJson = nlohmann::ordered_json;

// ---- encoding ----

std::string Dump(const OJson& j) {
  // Invalid UTF-8 (an object name unescaped from bad percent-escapes) is
  // replaced by U+FFFD rather than failing the whole report.
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

OJson FailedTaskJson(const FailedTaskItem& f) {
  OJson j = OJson::object();
  j["objectName"] = f.objectName;
  j["size"] = f.size;
  j["errInfo"] = f.errInfo;
  return j;
}

OJson UpdateItemJson(const UpdateTaskReqItem& it) {
  OJson j = OJson::object();
  j["name"] = it.name;
  j["taskId"] = it.taskId;
  j["finishedCount"] = it.finishedCount;
  j["failedCount"] = it.failedCount;
  j["totalBytes"] = it.totalBytes;
  j["offset"] = it.offset;
  j["sliceDispatchDone"] = it.sliceDispatchDone;
  j["dispatchDone"] = it.dispatchDone;
  j["needUpdateListUrl"] = it.needUpdateListUrl;
  OJson failed = OJson::array();
  for (const FailedTaskItem& f : it.failedTasks) failed.push_back(FailedTaskJson(f));
  j["failedTasks"] = std::move(failed);
  return j;
}

// ---- decoding ----

enum class Kind { kString, kBytes, kInt32, kInt64, kBool, kCustom };

struct Field {
  const char* key;
  Kind kind;
  void* target;
  std::function<Status(const OJson&)> custom = nullptr;
};

bool EqualFold(std::string_view a, std::string_view b) { return qmx::http::EqualsFold(a, b); }

Status TypeError(const OJson& v, std::string_view record, std::string_view key,
                 std::string_view want) {
  std::string got = v.is_number_float() ? "number " + v.dump() : std::string(v.type_name());
  return Status::Error(ErrorCode::kInvalidArgument,
                       Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", got,
                               record, key, want));
}

Status DecodeInt(const OJson& v, std::string_view record, std::string_view key, int64_t lo,
                 int64_t hi, const char* want, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return TypeError(v, record, key, want);
    *out = static_cast<int64_t>(u);
    return Status::OK();
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return TypeError(v, record, key, want);
    *out = i;
    return Status::OK();
  }
  return TypeError(v, record, key, want);
}

Status DecodeField(const Field& f, const OJson& v, std::string_view record) {
  if (v.is_null()) return Status::OK();  // null leaves the field as it is
  switch (f.kind) {
    case Kind::kString:
      if (!v.is_string()) return TypeError(v, record, f.key, "string");
      *static_cast<std::string*>(f.target) = v.get<std::string>();
      return Status::OK();
    case Kind::kBytes: {
      if (!v.is_string()) return TypeError(v, record, f.key, "bytes");
      Result<std::string> bytes = Base64Decode(v.get_ref<const std::string&>());
      if (!bytes.ok()) {
        return Status::Error(ErrorCode::kInvalidArgument,
                             Sprintf("json: field %s.%s: %s", record, f.key, bytes.status()));
      }
      *static_cast<std::string*>(f.target) = std::move(*bytes);
      return Status::OK();
    }
    case Kind::kInt32: {
      int64_t x = 0;
      FL_RETURN_IF_ERROR(DecodeInt(v, record, f.key, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max(), "int32", &x));
      *static_cast<int32_t*>(f.target) = static_cast<int32_t>(x);
      return Status::OK();
    }
    case Kind::kInt64:
      return DecodeInt(v, record, f.key, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), "int64",
                       static_cast<int64_t*>(f.target));
    case Kind::kBool:
      if (!v.is_boolean()) return TypeError(v, record, f.key, "bool");
      *static_cast<bool*>(f.target) = v.get<bool>();
      return Status::OK();
    case Kind::kCustom:
      return f.custom(v);
  }
  return Status::OK();
}

// Decodes the members of object `j` into `fields`, in document order: each
// key goes to the field of exactly that name, or else to the first whose
// name matches without regard to case; other keys are ignored.
Status DecodeObject(const OJson& j, std::string_view record, std::span<const Field> fields) {
  if (j.is_null()) return Status::OK();
  if (!j.is_object()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("json: cannot unmarshal %s into %s (an object)", j.type_name(),
                                 record));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr) FL_RETURN_IF_ERROR(DecodeField(*match, it.value(), record));
  }
  return Status::OK();
}

template <typename T>
Status DecodeList(const OJson& v, std::string_view record, std::string_view key,
                  const std::function<Status(const OJson&, T*)>& one, std::vector<T>* out) {
  if (!v.is_array()) return TypeError(v, record, key, "array");
  if (v.size() > kMaxAnswerItems) {
    return Status::Error(ErrorCode::kResourceExhausted,
                         Sprintf("json: field %s.%s holds %d items, more than the %d accepted",
                                 record, key, v.size(), kMaxAnswerItems));
  }
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) FL_RETURN_IF_ERROR(one(v[i], &items[i]));
  *out = std::move(items);
  return Status::OK();
}

Status DecodeTaskInfoItem(const OJson& j, TaskInfoItem* t) {
  const Field fields[] = {
      {"name", Kind::kString, &t->Name},
      {"taskId", Kind::kString, &t->TaskId},
      {"runningStatus", Kind::kInt64, &t->RunningStatus},
      {"migrationDone", Kind::kInt64, &t->MigrationDone},
      {"strategy", Kind::kInt32, &t->Strategy},
      {"SrcAkEncrypt", Kind::kBytes, &t->SrcAkEncrypt},
      {"SrcSkEncrypt", Kind::kBytes, &t->SrcSkEncrypt},
      {"srcProvider", Kind::kString, &t->SrcProvider},
      {"srcBucket", Kind::kString, &t->SrcBucket},
      {"srcPrefix", Kind::kString, &t->SrcPrefix},
      {"srcEndpoint", Kind::kString, &t->SrcEndpoint},
      {"srcRegion", Kind::kString, &t->SrcRegion},
      {"urlList", Kind::kString, &t->UrlList},
      {"DstAkEncrypt", Kind::kBytes, &t->DstAkEncrypt},
      {"DstSkEncrypt", Kind::kBytes, &t->DstSkEncrypt},
      {"dstBucket", Kind::kString, &t->DstBucket},
      {"dstPrefix", Kind::kString, &t->DstPrefix},
      {"dstEndpoint", Kind::kString, &t->DstEndpoint},
      {"dstRegion", Kind::kString, &t->DstRegion},
      {"dstAcl", Kind::kString, &t->DstAcl},
      {"dstStorageClass", Kind::kString, &t->DstStorageClass},
      {"dstBucketStorageClass", Kind::kString, &t->DstBucketStorageClass},
      {"totalCount", Kind::kInt64, &t->TotalCount},
      {"totalBytes", Kind::kInt64, &t->TotalBytes},
      {"finishedCount", Kind::kInt64, &t->FinishedCount},
      {"failedCount", Kind::kInt64, &t->FailedCount},
      {"listFileSliceUrl", Kind::kString, &t->ListFileSliceUrl},
      {"listFileSliceName", Kind::kString, &t->ListFileSliceName},
      {"listFileSliceIndex", Kind::kInt64, &t->ListFileSliceIndex},
      {"offset", Kind::kInt64, &t->Offset},
      {"dispatchDone", Kind::kBool, &t->DispatchDone},
      {"dailyStartTime", Kind::kInt64, &t->DailyStartTime},
      {"dailyEndTime", Kind::kInt64, &t->DailyEndTime},
  };
  return DecodeObject(j, "TaskInfoItem", fields);
}

Status DecodeUpdateResItem(const OJson& j, UpdateResItem* t) {
  const Field fields[] = {
      {"name", Kind::kString, &t->Name},
      {"taskId", Kind::kString, &t->TaskId},
      {"dispatchDone", Kind::kBool, &t->DispatchDone},
      {"nextSliceFileName", Kind::kString, &t->NextSliceFileName},
      {"nextSliceFileUrl", Kind::kString, &t->NextSliceFileUrl},
      {"nextUrlValid", Kind::kBool, &t->NextUrlValid},
      {"statusCode", Kind::kInt64, &t->StatusCode},
  };
  return DecodeObject(j, "UpdateResItem", fields);
}

Result<OJson> ParseDocument(std::string_view text) {
  try {
    return OJson::parse(text.begin(), text.end());
  } catch (const OJson::exception& e) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("control-plane answer is not JSON: %s", e.what()));
  }
}

// The three answers share their envelope; `token` is null for those
// without "agentToken".
template <typename Item>
Status DecodeEnvelope(std::string_view text, std::string_view record, std::string* message,
                      int32_t* status_code, std::vector<Item>* result, int64_t* total_count,
                      std::string* token,
                      const std::function<Status(const OJson&, Item*)>& one) {
  FL_ASSIGN_OR_RETURN(OJson doc, ParseDocument(text));
  if (!doc.is_object()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("json: cannot unmarshal %s into %s (an object)", doc.type_name(),
                                 record));
  }
  std::vector<Field> fields = {
      {"message", Kind::kString, message},
      {"statusCode", Kind::kInt32, status_code},
      {"result", Kind::kCustom, nullptr,
       [&](const OJson& v) { return DecodeList<Item>(v, record, "result", one, result); }},
      {"totalCount", Kind::kInt64, total_count},
  };
  if (token != nullptr) fields.push_back({"agentToken", Kind::kString, token});
  return DecodeObject(doc, record, fields);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<uint8_t>(in[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(in[i + 1])} << 8) |
                 uint32_t{static_cast<uint8_t>(in[i + 2])};
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  auto bad = [](const char* why) {
    return Status::Error(ErrorCode::kInvalidArgument, Sprintf("illegal base64 data: %s", why));
  };
  if (in.size() % 4 != 0) return bad("length is not a multiple of 4");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        if (!last || k < 2) return bad("misplaced padding");
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return bad("data after padding");
      int8_t d = table[static_cast<uint8_t>(c)];
      if (d < 0) return bad("character outside the alphabet");
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string EncodeAgentInitializationConfig(const std::vector<std::string>& task_ids) {
  OJson j = OJson::object();
  OJson ids = OJson::array();
  for (const std::string& id : task_ids) ids.push_back(id);
  j["taskIdList"] = std::move(ids);
  return Dump(j);
}

std::string EncodeAgentUpdateReqConfig(const std::vector<UpdateTaskReqItem>& items,
                                       const std::string& agent_token) {
  OJson j = OJson::object();
  OJson list = OJson::array();
  for (const UpdateTaskReqItem& it : items) list.push_back(UpdateItemJson(it));
  j["taskUpdateInfo"] = std::move(list);
  j["agentToken"] = agent_token;
  return Dump(j);
}

std::string EncodeAgentQuitReqConfig(const std::string& agent_token) {
  OJson j = OJson::object();
  j["agentToken"] = agent_token;
  return Dump(j);
}

Result<AgentInitResBody> DecodeAgentInitResBody(std::string_view json) {
  AgentInitResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<TaskInfoItem>(json, "AgentInitResBody", &r.Message,
                                                  &r.StatusCode, &r.Result, &r.TotalCount,
                                                  &r.AgentToken, DecodeTaskInfoItem));
  return r;
}

Result<AgentListTaskResBody> DecodeAgentListTaskResBody(std::string_view json) {
  AgentListTaskResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<TaskInfoItem>(json, "AgentListTaskResBody", &r.Message,
                                                  &r.StatusCode, &r.Result, &r.TotalCount,
                                                  nullptr, DecodeTaskInfoItem));
  return r;
}

Result<AgentUpdateResBody> DecodeAgentUpdateResBody(std::string_view json) {
  AgentUpdateResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<UpdateResItem>(json, "AgentUpdateResBody", &r.Message,
                                                   &r.StatusCode, &r.Result, &r.TotalCount,
                                                   nullptr, DecodeUpdateResItem));
  return r;
}

AgentClient::AgentClient(qmx::QmxClientConfiguration config, std::string path)
    : core_(std::move(config), std::make_shared<qmx::auth::QmxV1Signer>()),
      path_(std::move(path)) {}

Result<std::string> AgentClient::Call(const std::string& method, const std::string& query_key,
                                      const std::string* agent_token, std::string* body,
                                      bool read_body) const {
  qmx::QmxRequest request;
  request.SetMethod(method);
  request.SetUri(path_);
  request.SetParam(query_key, "");
  if (agent_token != nullptr) request.SetParam("agentToken", *agent_token);
  if (body != nullptr) {
    request.SetHeader("Content-Type", "application/json;charset=utf-8");
    FL_ASSIGN_OR_RETURN(qmx::Body b, qmx::NewBodyFromString(std::move(*body)));
    request.SetBody(b);
  }
  // The control plane is addressed by its endpoint and path as they are
  // (it is no bucket host).
  request.SetEndpoint(core_.GetQmxClientConfig().Endpoint);
  qmx::QmxResponse response;
  if (Status st = core_.SendRequest(&request, &response); !st.ok()) {
    metrics::ControlPlaneCall(query_key, "error");
    return st;
  }
  if (response.IsFail()) {
    response.CloseBody();
    metrics::ControlPlaneCall(query_key, Sprintf("http_%d", response.StatusCode()));
    return response.ServiceError();
  }
  if (!read_body || response.Body() == nullptr) {
    response.CloseBody();
    return std::string();
  }
  Result<std::string> all = qmx::http::ReadAll(*response.Body(), kMaxAnswerBodyBytes);
  response.CloseBody();
  if (!all.ok()) {
    if (all.status().IsCode(ErrorCode::kResourceExhausted)) {
      return Status::Error(ErrorCode::kResourceExhausted,
                           Sprintf("control-plane answer longer than %d bytes",
                                   kMaxAnswerBodyBytes));
    }
    return all.status();
  }
  return all;
}

Result<AgentInitResBody> AgentClient::agentInitialization(std::string body) const {
  FL_ASSIGN_OR_RETURN(std::string answer, Call("POST", "initialization", nullptr, &body, true));
  Result<AgentInitResBody> decoded = DecodeAgentInitResBody(answer);
  metrics::ControlPlaneCall("initialization", decoded.ok() ? Sprintf("status_%d", decoded->StatusCode)
                                                  : std::string("bad_answer"));
  return decoded;
}

Result<AgentListTaskResBody> AgentClient::agentListTask(const std::string& agent_token) const {
  FL_ASSIGN_OR_RETURN(std::string answer, Call("GET", "listTask", &agent_token, nullptr, true));
  Result<AgentListTaskResBody> decoded = DecodeAgentListTaskResBody(answer);
  metrics::ControlPlaneCall("listTask", decoded.ok() ? Sprintf("status_%d", decoded->StatusCode)
                                                  : std::string("bad_answer"));
  return decoded;
}

Result<AgentUpdateResBody> AgentClient::agentUpdataTask(std::string body) const {
  FL_ASSIGN_OR_RETURN(std::string answer, Call("PUT", "update", nullptr, &body, true));
  Result<AgentUpdateResBody> decoded = DecodeAgentUpdateResBody(answer);
  metrics::ControlPlaneCall("update", decoded.ok() ? Sprintf("status_%d", decoded->StatusCode)
                                                  : std::string("bad_answer"));
  return decoded;
}

Status AgentClient::agentQuitTask(std::string body) const {
  Result<std::string> r = Call("PUT", "quit", nullptr, &body, false);
  if (r.ok()) metrics::ControlPlaneCall("quit", "ok");
  return r.ok() ? Status::OK() : r.status();
}

Result<std::shared_ptr<AgentClient>> NewClientWithConfig(const std::string& access_key_id,
                                                         const std::string& secret_access_key,
                                                         const std::string& endpoint,
                                                         bool redirect_disabled,
                                                         const AgentClientOptions& options) {
  if (access_key_id.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "accessKeyId should not be empty");
  }
  if (secret_access_key.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "secretKey should not be empty");
  }
  qmx::QmxClientConfiguration config;
  config.Endpoint = endpoint;
  config.Region = "bj";
  config.UserAgent = qmx::DEFAULT_USER_AGENT();
  config.Credentials = qmx::auth::QmxCredentials{access_key_id, secret_access_key, ""};
  config.SignOption = qmx::auth::DefaultSignOptions();
  config.Retry = options.retry ? options.retry : qmx::DEFAULT_RETRY_POLICY();
  config.ConnectionTimeoutInMillis = options.timeout_in_millis;
  config.RedirectDisabled = redirect_disabled;
  config.Sleeper = options.sleeper;
  qmx::http::InitClient(redirect_disabled);
  return std::make_shared<AgentClient>(std::move(config), options.path);
}

}  // namespace fl::agent
