#include "common/task.h"

#include <limits>
#include <type_traits>

#include "utils/strformat.h"
#include "utils/uuid.h"

namespace fl::common {

void TransferTask::Gen_transfer_id() {
  TaskId = "_" + SrcBucketName + "_" + SrcObjectName + "_" + std::to_string(TaskCreatetime) +
           "_" + NewUuidV4();
}

void TransferTask::send(int64_t now) {
  Status = TASK_STATUS_RUNNING;
  // A re-queued transfer keeps the time of its first hand-out.
  if (CurRetryTime == 0) TaskSendtime = now;
  TaskLastestSendTime = now;
}

void TransferTask::renew(int64_t now) { TaskLastestSendTime = now; }

TaskStatus TransferTask::evaluate_status(int64_t now) {
  if (Status == TASK_STATUS_RUNNING && now - TaskLastestSendTime > TaskExpiretime) {
    if (CurRetryTime < MaxRetryTime) {
      Status = TASK_STATUS_READY;
      ++CurRetryTime;
    } else {
      if (ErrorInfo.empty()) ErrorInfo = "the migrate task has expired";
      Status = TASK_STATUS_SUCCESS;
    }
  }
  return Status;
}

TaskInfo toTranstask(const TransferTask& t) {
  TaskInfo info;
  info.Type = t.Type;
  info.SrcType = t.SrcType;
  info.SrcAkEncrypt = t.SrcAkEncrypt;
  info.SrcSkEncrypt = t.SrcSkEncrypt;
  info.SrcEndpoint = t.SrcEndpoint;
  info.SrcBucketName = t.SrcBucketName;
  info.SrcObjectName = t.SrcObjectName;
  info.SrcRegion = t.SrcRegion;
  info.SrcStorageClass = t.SrcStorageClass;
  info.SrcObjectUrl = t.SrcObjectUrl;
  info.ObjectSize = t.ObjectSize;
  info.DstAkEncrypt = t.DstAkEncrypt;
  info.DstSkEncrypt = t.DstSkEncrypt;
  info.DstEndpoint = t.DstEndpoint;
  info.DstBucketName = t.DstBucketName;
  info.DstObjectName = t.DstObjectName;
  info.DstRegion = t.DstRegion;
  info.DstPrefix = t.DstPrefix;
  info.DstStorageClass = t.DstStorageClass;
  info.DstBucketStorageClass = t.DstBucketStorageClass;
  info.DstAcl = t.DstAcl;
  info.EncryptionType = t.EncryptionType;
  info.MigTaskInfoId = t.MigTaskInfoId;
  info.TaskId = t.TaskId;
  info.Strategy = t.Strategy;
  info.ErrTask = t.ErrTask;
  return info;
}

namespace {

using json = nlohmann::json;

json Binary(const std::string& bytes) {
  return json::binary(json::binary_t::container_type(bytes.begin(), bytes.end()));
}

// Each reader leaves `out` as it is when the key is missing or null.
Status ReadString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (!it->is_string()) return Status::Error(Sprintf("task info field %s: not a string", key));
  out = it->get_ref<const std::string&>();
  return Status::OK();
}

Status ReadBytes(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (it->is_binary()) {
    const auto& bin = it->get_binary();
    out.assign(bin.begin(), bin.end());
    return Status::OK();
  }
  if (it->is_string()) {
    out = it->get_ref<const std::string&>();
    return Status::OK();
  }
  return Status::Error(Sprintf("task info field %s: not a byte string", key));
}

Status ReadBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (!it->is_boolean()) return Status::Error(Sprintf("task info field %s: not a boolean", key));
  out = it->get<bool>();
  return Status::OK();
}

template <typename Int>
Status ReadInt(const json& j, const char* key, Int& out) {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return Status::Error(Sprintf("task info field %s: %d out of range", key, v));
    }
    out = static_cast<Int>(v);
    return Status::OK();
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return Status::Error(Sprintf("task info field %s: %d out of range", key, v));
    }
    out = static_cast<Int>(v);
    return Status::OK();
  }
  return Status::Error(Sprintf("task info field %s: not an integer", key));
}

}  // namespace

nlohmann::json ToJson(const TaskInfo& i) {
  // The plain-text keys (SrcAk, SrcSk, DstAk, DstSk) are left out on
  // purpose: only the delivered (encrypted) forms ever travel.
  json j = json::object();
  j["Type"] = i.Type;
  j["SrcType"] = i.SrcType;
  j["SrcAkEncrypt"] = Binary(i.SrcAkEncrypt);
  j["SrcSkEncrypt"] = Binary(i.SrcSkEncrypt);
  j["SrcEndpoint"] = i.SrcEndpoint;
  j["SrcBucketName"] = i.SrcBucketName;
  j["SrcObjectName"] = i.SrcObjectName;
  j["SrcRegion"] = i.SrcRegion;
  j["SrcStorageClass"] = i.SrcStorageClass;
  j["DstAkEncrypt"] = Binary(i.DstAkEncrypt);
  j["DstSkEncrypt"] = Binary(i.DstSkEncrypt);
  j["DstEndpoint"] = i.DstEndpoint;
  j["DstBucketName"] = i.DstBucketName;
  j["DstObjectName"] = i.DstObjectName;
  j["DstRegion"] = i.DstRegion;
  j["DstPrefix"] = i.DstPrefix;
  j["DstStorageClass"] = i.DstStorageClass;
  j["DstBucketStorageClass"] = i.DstBucketStorageClass;
  j["DstAcl"] = i.DstAcl;
  j["EncryptionType"] = i.EncryptionType;
  j["MigTaskInfoId"] = i.MigTaskInfoId;
  j["TaskId"] = i.TaskId;
  j["Strategy"] = i.Strategy;
  j["RequestId"] = i.RequestId;
  j["ObjectSize"] = i.ObjectSize;
  j["SrcObjectUrl"] = i.SrcObjectUrl;
  j["ErrTask"] = i.ErrTask;
  return j;
}

Result<TaskInfo> TaskInfoFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Status::Error("task info: not an object");
  TaskInfo i;
  FL_RETURN_IF_ERROR(ReadInt(j, "Type", i.Type));
  FL_RETURN_IF_ERROR(ReadInt(j, "SrcType", i.SrcType));
  FL_RETURN_IF_ERROR(ReadBytes(j, "SrcAkEncrypt", i.SrcAkEncrypt));
  FL_RETURN_IF_ERROR(ReadBytes(j, "SrcSkEncrypt", i.SrcSkEncrypt));
  FL_RETURN_IF_ERROR(ReadString(j, "SrcEndpoint", i.SrcEndpoint));
  FL_RETURN_IF_ERROR(ReadString(j, "SrcBucketName", i.SrcBucketName));
  FL_RETURN_IF_ERROR(ReadString(j, "SrcObjectName", i.SrcObjectName));
  FL_RETURN_IF_ERROR(ReadString(j, "SrcRegion", i.SrcRegion));
  FL_RETURN_IF_ERROR(ReadString(j, "SrcStorageClass", i.SrcStorageClass));
  FL_RETURN_IF_ERROR(ReadBytes(j, "DstAkEncrypt", i.DstAkEncrypt));
  FL_RETURN_IF_ERROR(ReadBytes(j, "DstSkEncrypt", i.DstSkEncrypt));
  FL_RETURN_IF_ERROR(ReadString(j, "DstEndpoint", i.DstEndpoint));
  FL_RETURN_IF_ERROR(ReadString(j, "DstBucketName", i.DstBucketName));
  FL_RETURN_IF_ERROR(ReadString(j, "DstObjectName", i.DstObjectName));
  FL_RETURN_IF_ERROR(ReadString(j, "DstRegion", i.DstRegion));
  FL_RETURN_IF_ERROR(ReadString(j, "DstPrefix", i.DstPrefix));
  FL_RETURN_IF_ERROR(ReadString(j, "DstStorageClass", i.DstStorageClass));
  FL_RETURN_IF_ERROR(ReadString(j, "DstBucketStorageClass", i.DstBucketStorageClass));
  FL_RETURN_IF_ERROR(ReadString(j, "DstAcl", i.DstAcl));
  FL_RETURN_IF_ERROR(ReadInt(j, "EncryptionType", i.EncryptionType));
  FL_RETURN_IF_ERROR(ReadString(j, "MigTaskInfoId", i.MigTaskInfoId));
  FL_RETURN_IF_ERROR(ReadString(j, "TaskId", i.TaskId));
  FL_RETURN_IF_ERROR(ReadInt(j, "Strategy", i.Strategy));
  FL_RETURN_IF_ERROR(ReadString(j, "RequestId", i.RequestId));
  FL_RETURN_IF_ERROR(ReadInt(j, "ObjectSize", i.ObjectSize));
  FL_RETURN_IF_ERROR(ReadString(j, "SrcObjectUrl", i.SrcObjectUrl));
  FL_RETURN_IF_ERROR(ReadBool(j, "ErrTask", i.ErrTask));
  return i;
}

}  // namespace fl::common
