#include "common/task.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/rpc/frame.h"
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
      Failed = true;
      Status = TASK_STATUS_SUCCESS;
    }
  }
  return Status;
}

TaskInfo toTranstask(const TransferTask& t) {
  TaskInfo info;
#define FL_COPY_FIELD_(name, kind, copied) \
  if constexpr (copied) info.name = t.name;
  FL_TASK_INFO_WIRE_FIELDS(FL_COPY_FIELD_)
#undef FL_COPY_FIELD_
  return info;
}

namespace {

using json = nlohmann::json;

json Binary(const std::string& bytes) {
  return json::binary(json::binary_t::container_type(bytes.begin(), bytes.end()));
}

// Each reader leaves `out` as it is when the key is missing or null.
Status FieldError(const char* key, std::string_view what) {
  return Status::Error(ErrorCode::kInvalidArgument, Sprintf("task info field %s: %s", key, what));
}

Status ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (!it->is_string()) return FieldError(key, "not a string");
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
  return FieldError(key, "not a byte string");
}

Status ReadBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (!it->is_boolean()) return FieldError(key, "not a boolean");
  out = it->get<bool>();
  return Status::OK();
}

template <typename Int>
Status ReadInt(const json& j, const char* key, Int& out) {
  // Integers below -2^63 are decoded as floats (rpc/frame.h): refused here
  // as out of range like every other number the field cannot hold.
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return FieldError(key, Sprintf("%d out of range", v));
    }
    out = static_cast<Int>(v);
    return Status::OK();
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d == std::floor(d)) {
      return FieldError(key, Sprintf("%s out of range", Sprintf("%.0f", d)));
    }
    return FieldError(key, "not an integer");
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return FieldError(key, Sprintf("%d out of range", v));
    }
    out = static_cast<Int>(v);
    return Status::OK();
  }
  return FieldError(key, "not an integer");
}

}  // namespace

nlohmann::json ToJson(const TaskInfo& i) {
  // The plain-text keys (SrcAk, SrcSk, DstAk, DstSk) are not in the wire
  // list on purpose: only the delivered (encrypted) forms ever travel.
  json j = json::object();
#define FL_WRITE_Int(name) j[#name] = i.name;
#define FL_WRITE_Text(name) j[#name] = i.name;
#define FL_WRITE_Bool(name) j[#name] = i.name;
#define FL_WRITE_Bytes(name) j[#name] = Binary(i.name);
#define FL_WRITE_FIELD_(name, kind, copied) FL_WRITE_##kind(name)
  FL_TASK_INFO_WIRE_FIELDS(FL_WRITE_FIELD_)
#undef FL_WRITE_FIELD_
#undef FL_WRITE_Int
#undef FL_WRITE_Text
#undef FL_WRITE_Bool
#undef FL_WRITE_Bytes
  return j;
}

Result<TaskInfo> TaskInfoFromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Status::Error(ErrorCode::kInvalidArgument, "task info: not an object");
  }
  TaskInfo i;
#define FL_READ_FIELD_(name, kind, copied) FL_RETURN_IF_ERROR(Read##kind(j, #name, i.name));
  FL_TASK_INFO_WIRE_FIELDS(FL_READ_FIELD_)
#undef FL_READ_FIELD_
  return i;
}

namespace {

// The value a TaskInfo made by toTranstask has in a field it does not copy.
const TaskInfo& TaskInfoDefaults() {
  static const TaskInfo defaults;
  return defaults;
}

// Field `name` of the TaskInfo that `t` stands for: its own for a TaskInfo
// or a copied field, the default otherwise.
#define FL_TASK_FIELD_OF_(T, t, name, copied) \
  ((std::is_same_v<T, TaskInfo> || (copied)) ? (t).name : TaskInfoDefaults().name)

template <typename T>
size_t EstimateOf(const T& t) {
  // Per field: its name, a CBOR head of up to 9 bytes and a fixed-size
  // value; texts and bytes add their length.
  size_t n = 16;
#define FL_SIZE_Int(name, copied) n += sizeof(#name) + 18;
#define FL_SIZE_Bool(name, copied) n += sizeof(#name) + 18;
#define FL_SIZE_Text(name, copied) \
  n += sizeof(#name) + 18 + FL_TASK_FIELD_OF_(T, t, name, copied).size();
#define FL_SIZE_Bytes(name, copied) \
  n += sizeof(#name) + 18 + FL_TASK_FIELD_OF_(T, t, name, copied).size();
#define FL_SIZE_FIELD_(name, kind, copied) FL_SIZE_##kind(name, copied)
  FL_TASK_INFO_WIRE_FIELDS(FL_SIZE_FIELD_)
#undef FL_SIZE_FIELD_
#undef FL_SIZE_Int
#undef FL_SIZE_Bool
#undef FL_SIZE_Text
#undef FL_SIZE_Bytes
  return n;
}

void WriteInt(rpc::CborWriter& w, int64_t v) { w.Int(v); }
void WriteText(rpc::CborWriter& w, const std::string& v) { w.Text(v); }
void WriteBytes(rpc::CborWriter& w, const std::string& v) { w.Bytes(v); }
void WriteBool(rpc::CborWriter& w, bool v) { w.Bool(v); }

// One field of the record: its name and how its value is written.
template <typename T>
struct FieldWriter {
  const char* name;
  void (*write)(rpc::CborWriter& w, const T& t);
};

// The fields in the order the record encoder gives them: by name.
template <typename T>
const std::vector<FieldWriter<T>>& SortedFields() {
  static const std::vector<FieldWriter<T>> fields = [] {
    std::vector<FieldWriter<T>> v;
#define FL_FIELD_WRITER_(name, kind, copied)                            \
  v.push_back({#name, [](rpc::CborWriter& w, const T& t) {              \
                 Write##kind(w, FL_TASK_FIELD_OF_(T, t, name, copied)); \
               }});
    FL_TASK_INFO_WIRE_FIELDS(FL_FIELD_WRITER_)
#undef FL_FIELD_WRITER_
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return std::strcmp(a.name, b.name) < 0; });
    return v;
  }();
  return fields;
}

template <typename T>
void WriteFields(const T& t, rpc::CborWriter& w) {
  const auto& fields = SortedFields<T>();
  w.Map(fields.size());
  for (const auto& f : fields) {
    w.Text(f.name);
    f.write(w, t);
  }
}

#undef FL_TASK_FIELD_OF_

}  // namespace

size_t EncodedSizeEstimate(const TaskInfo& t) { return EstimateOf(t); }
size_t EncodedSizeEstimate(const TransferTask& t) { return EstimateOf(t); }

void WriteTaskInfo(const TaskInfo& info, rpc::CborWriter& w) { WriteFields(info, w); }
void WriteTaskInfo(const TransferTask& t, rpc::CborWriter& w) { WriteFields(t, w); }

}  // namespace fl::common
