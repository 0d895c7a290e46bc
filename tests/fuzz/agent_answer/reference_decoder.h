// The control-plane answer decoders as they were written first, over an
// order-keeping JSON map (nlohmann::ordered_json): the reference whose
// results the agent's one-pass decoder must reproduce exactly, value for
// value and error text for error text. Its time grows with the square of
// an object's member count, so the fuzz target gives it small inputs only.
#pragma once

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_client.h"
#include "qmx/http/http.h"
#include "utils/strformat.h"

namespace fl::agent::reference {

using OJson = nlohmann::ordered_json;

// Each kind fixes both the JSON type accepted and the C++ type that DecodeField casts the target
// to: std::string for kString and kBytes, int32_t, int64_t and bool for the scalar kinds. A table
// row whose kind and target disagree still compiles, because the target is a void pointer, and
// then writes through the wrong type.
enum class Kind { kString, kBytes, kInt32, kInt64, kBool, kCustom };

// One row of a decoding table. It owns neither the key text nor the target, so both must outlive
// the DecodeObject call that uses the row.
struct Field {
  const char* key;
  Kind kind;
  void* target;
  // Must be set for kCustom, since DecodeField calls it unchecked and an empty std::function
  // throws. The other kinds never look at it.
  std::function<Status(const OJson&)> custom = nullptr;
};

inline bool EqualFold(std::string_view a, std::string_view b) {
  return qmx::http::EqualsFold(a, b);
}

// Only a floating-point value is quoted in the text: 1.5 for statusCode gives "cannot unmarshal
// number 1.5 into field ...", while an integer out of range gives just "number", its type name.
inline Status TypeError(const OJson& v, std::string_view record, std::string_view key,
                        std::string_view want) {
  std::string got = v.is_number_float() ? "number " + v.dump() : std::string(v.type_name());
  return Status::Error(
      ErrorCode::kInvalidArgument,
      Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", got, record, key, want));
}

// Both bounds are inclusive, and `out` is written only on success. A number written with a
// fraction or exponent, such as 3.0, is held as a float and so ends in the type error even when
// its value is whole.
inline Status DecodeInt(const OJson& v, std::string_view record, std::string_view key, int64_t lo,
                        int64_t hi, const char* want, int64_t* out) {
  // The unsigned test has to come first, because is_number_integer() is true for unsigned values
  // too. Read as int64_t, 9223372036854775808 would turn negative and pass the int64 range; here
  // it exceeds `hi` and is refused.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The cast needs a non-negative `hi`. `lo` is not compared, which is right only while callers
    // pass a `lo` of zero or less.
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

// A target is assigned only after its value has passed the checks, so a failing member leaves its
// own field unchanged. The null test precedes the switch and therefore covers kCustom as well:
// "result": null never reaches DecodeList.
inline Status DecodeField(const Field& f, const OJson& v, std::string_view record) {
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
      // The value is range-checked at 64 bits before it is narrowed, so 2147483648 is an error and
      // does not become -2147483648.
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
inline Status DecodeObject(const OJson& j, std::string_view record, std::span<const Field> fields) {
  // This lets a null list item through as a default-constructed element. DecodeEnvelope rejects a
  // null document itself before calling here.
  if (j.is_null()) return Status::OK();
  if (!j.is_object()) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("json: cannot unmarshal %s into %s (an object)", j.type_name(), record));
  }
  // Differently spelled keys can reach the same field, for example "taskId" and then "TASKID"; the
  // later non-null value wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    // The exact pass runs over the whole table before the case-blind one, so an exact name late in
    // the table beats a looser match earlier in it.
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
    // The first bad member in document order decides the error text. Members before it have
    // already been stored, so after an error the caller must discard the record.
    if (match != nullptr) FL_RETURN_IF_ERROR(DecodeField(*match, it.value(), record));
  }
  return Status::OK();
}

// Items are built in a local vector and moved into `out` only when all have decoded. The list is
// replaced, not appended to, so an empty array clears it.
template <typename T>
inline Status DecodeList(const OJson& v, std::string_view record, std::string_view key,
                         const std::function<Status(const OJson&, T*)>& one, std::vector<T>* out) {
  if (!v.is_array()) return TypeError(v, record, key, "array");
  // Exactly kMaxAnswerItems items are still accepted. The test stands before the vector is sized,
  // so an oversized array allocates no items.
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

// The record name passed on here appears in error texts, so changing it changes the results being
// compared.
inline Status DecodeTaskInfoItem(const OJson& j, TaskInfoItem* t) {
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

// statusCode is 64 bits wide here but 32 in the envelope: 2147483648 is accepted in an item and
// refused at the top level.
inline Status DecodeUpdateResItem(const OJson& j, UpdateResItem* t) {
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

// Turns the parser's exceptions into a Status whose text includes the library's own message. Empty
// input and trailing non-blank text after the document fail here too.
inline Result<OJson> ParseDocument(std::string_view text) {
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
inline Status DecodeEnvelope(std::string_view text, std::string_view record, std::string* message,
                             int32_t* status_code, std::vector<Item>* result, int64_t* total_count,
                             std::string* token,
                             const std::function<Status(const OJson&, Item*)>& one) {
  FL_ASSIGN_OR_RETURN(OJson doc, ParseDocument(text));
  // Needed although DecodeObject checks the type as well, because that function accepts null and
  // would return an untouched answer as a success.
  if (!doc.is_object()) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("json: cannot unmarshal %s into %s (an object)", doc.type_name(), record));
  }
  // The lambda captures this function's parameters by reference, so the table must not outlive the
  // call.
  std::vector<Field> fields = {
      {"message", Kind::kString, message},
      {"statusCode", Kind::kInt32, status_code},
      {"result", Kind::kCustom, nullptr,
       [&](const OJson& v) { return DecodeList<Item>(v, record, "result", one, result); }},
      {"totalCount", Kind::kInt64, total_count},
  };
  // Without this row an "agentToken" member is ignored like any other unknown key, whatever its
  // type.
  if (token != nullptr) fields.push_back({"agentToken", Kind::kString, token});
  return DecodeObject(doc, record, fields);
}

// On failure the macro returns the Status, and the partly filled `r` is dropped with it.
inline Result<AgentInitResBody> DecodeAgentInitResBody(std::string_view json) {
  AgentInitResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<TaskInfoItem>(json, "AgentInitResBody", &r.Message,
                                                  &r.StatusCode, &r.Result, &r.TotalCount,
                                                  &r.AgentToken, DecodeTaskInfoItem));
  return r;
}

// The null token leaves "agentToken" out of the table; the items are decoded just as for the init
// answer.
inline Result<AgentListTaskResBody> DecodeAgentListTaskResBody(std::string_view json) {
  AgentListTaskResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<TaskInfoItem>(json, "AgentListTaskResBody", &r.Message,
                                                  &r.StatusCode, &r.Result, &r.TotalCount, nullptr,
                                                  DecodeTaskInfoItem));
  return r;
}

// The item type given to DecodeEnvelope must match both the result vector and the item decoder.
inline Result<AgentUpdateResBody> DecodeAgentUpdateResBody(std::string_view json) {
  AgentUpdateResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<UpdateResItem>(json, "AgentUpdateResBody", &r.Message,
                                                   &r.StatusCode, &r.Result, &r.TotalCount, nullptr,
                                                   DecodeUpdateResItem));
  return r;
}

}  // namespace fl::agent::reference
