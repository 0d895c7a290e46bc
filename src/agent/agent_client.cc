#include "agent/agent_client.h"

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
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
//
// An answer is read in one SAX pass that keeps only what the records use:
// the members whose names match a field (without regard to case), and, of
// the "result" list, its length and first kMaxAnswerItems elements. Every
// other member is checked for JSON syntax and dropped as it is read, so time
// and memory stay linear in the answer's size whatever its number of
// distinct names. The kept members of each object stay in the order in
// which each spelling first appears, a repeated spelling replacing the
// value in place: the decoding below then sees the document as an
// order-keeping JSON map would show it.

using Json = nlohmann::json;

// A decoded value as far as the records need it: a scalar as it is; an
// object or array of no interest as an empty one of its type; a kept object
// with its matching members; a kept array with its element count and first
// elements.
struct Node {
  Json value;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;
  size_t count = 0;
};

// Which members of an object are kept: those matching one of `names`; the
// value of the member matching names[list] (when list >= 0) is kept as an
// array whose object elements are kept by `element`.
struct Level {
  std::vector<std::string_view> names;
  int list = -1;
  const Level* element = nullptr;
};

bool EqualFold(std::string_view a, std::string_view b) { return qmx::http::EqualsFold(a, b); }

class AnswerSax final : public nlohmann::json_sax<Json> {
 public:
  AnswerSax(const Level* root, Node* out) : root_level_(root), root_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return Scalar(Json()); }
  bool boolean(bool v) override { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Json(v)); }
  bool string(string_t& v) override { return Scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return Scalar(Json::binary({})); }

  bool start_object(std::size_t) override {
    Target t = NextTarget();
    if (t.node == nullptr) return Skip();
    t.node->value = Json::object();
    if (t.object == nullptr) return Skip();
    stack_.push_back(Frame{t.node, t.object, false, {}});
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    f.pending = nullptr;
    f.pending_is_list = false;
    for (size_t i = 0; i < f.level->names.size(); ++i) {
      if (!EqualFold(k, f.level->names[i])) continue;
      auto [it, fresh] = f.index.try_emplace(k, f.node->members.size());
      if (fresh) {
        f.node->members.emplace_back(std::move(k), Node{});
      } else {
        f.node->members[it->second].second = Node{};  // a repeat replaces the value
      }
      f.pending = &f.node->members[it->second].second;
      f.pending_is_list = static_cast<int>(i) == f.level->list;
      break;
    }
    return true;
  }
  bool end_object() override { return Close(); }

  bool start_array(std::size_t) override {
    Target t = NextTarget();
    if (t.node == nullptr) return Skip();
    t.node->value = Json::array();
    if (t.list == nullptr) return Skip();
    stack_.push_back(Frame{t.node, t.list, true, {}});
    return true;
  }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  struct Frame {
    Node* node;
    // An object's kept names, or the level of an array's elements.
    const Level* level;
    bool is_array;
    // Object: kept spelling -> its position in node->members.
    std::unordered_map<std::string, size_t> index;
    // Object: where the value of the last key goes (null: not kept).
    Node* pending = nullptr;
    bool pending_is_list = false;
  };
  // Where the next value goes: no node (dropped), or a node and what of it
  // is kept: an object's members by `object`, or an array's elements by
  // `list` (null: reduced to its type).
  struct Target {
    Node* node = nullptr;
    const Level* object = nullptr;
    const Level* list = nullptr;
  };

  Target NextTarget() {
    if (skip_ > 0) return {};
    if (stack_.empty()) return {root_, root_level_, nullptr};
    Frame& f = stack_.back();
    if (f.is_array) {
      if (++f.node->count > kMaxAnswerItems) return {};  // refused whole when decoded
      f.node->elements.emplace_back();
      return {&f.node->elements.back(), f.level, nullptr};
    }
    Target t{f.pending, nullptr, f.pending_is_list ? f.level->element : nullptr};
    f.pending = nullptr;
    f.pending_is_list = false;
    return t;
  }
  bool Scalar(Json v) {
    Target t = NextTarget();
    if (t.node != nullptr) t.node->value = std::move(v);
    return true;
  }
  bool Skip() {
    ++skip_;
    return true;
  }
  bool Close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  const Level* const root_level_;
  Node* const root_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;  // depth inside a value that is not kept
  std::string error_;
};

enum class Kind { kString, kBytes, kInt32, kInt64, kBool, kCustom };

struct Field {
  const char* key;
  Kind kind;
  void* target;
  std::function<Status(const Node&)> custom = nullptr;
};

Status TypeError(const Json& v, std::string_view record, std::string_view key,
                 std::string_view want) {
  std::string got = v.is_number_float() ? "number " + v.dump() : std::string(v.type_name());
  return Status::Error(ErrorCode::kInvalidArgument,
                       Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", got,
                               record, key, want));
}

Status DecodeInt(const Json& v, std::string_view record, std::string_view key, int64_t lo,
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

Status DecodeField(const Field& f, const Node& n, std::string_view record) {
  const Json& v = n.value;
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
      return f.custom(n);
  }
  return Status::OK();
}

// Decodes the kept members of object `n` into `fields`, in order: each key
// goes to the field of exactly that name, or else to the first whose name
// matches without regard to case.
Status DecodeObject(const Node& n, std::string_view record, std::span<const Field> fields) {
  if (n.value.is_null()) return Status::OK();
  if (!n.value.is_object()) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("json: cannot unmarshal %s into %s (an object)", n.value.type_name(), record));
  }
  for (const auto& [key, value] : n.members) {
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
    if (match != nullptr) FL_RETURN_IF_ERROR(DecodeField(*match, value, record));
  }
  return Status::OK();
}

template <typename T>
Status DecodeList(const Node& n, std::string_view record, std::string_view key,
                  Status (*one)(const Node&, T*), std::vector<T>* out) {
  if (!n.value.is_array()) return TypeError(n.value, record, key, "array");
  if (n.count > kMaxAnswerItems) {
    return Status::Error(ErrorCode::kResourceExhausted,
                         Sprintf("json: field %s.%s holds %d items, more than the %d accepted",
                                 record, key, n.count, kMaxAnswerItems));
  }
  std::vector<T> items(n.elements.size());
  for (size_t i = 0; i < n.elements.size(); ++i) {
    FL_RETURN_IF_ERROR(one(n.elements[i], &items[i]));
  }
  *out = std::move(items);
  return Status::OK();
}

std::array<Field, 33> TaskInfoItemFields(TaskInfoItem* t) {
  return {{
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
  }};
}

std::array<Field, 7> UpdateResItemFields(UpdateResItem* t) {
  return {{
      {"name", Kind::kString, &t->Name},
      {"taskId", Kind::kString, &t->TaskId},
      {"dispatchDone", Kind::kBool, &t->DispatchDone},
      {"nextSliceFileName", Kind::kString, &t->NextSliceFileName},
      {"nextSliceFileUrl", Kind::kString, &t->NextSliceFileUrl},
      {"nextUrlValid", Kind::kBool, &t->NextUrlValid},
      {"statusCode", Kind::kInt64, &t->StatusCode},
  }};
}

Status DecodeTaskInfoItem(const Node& n, TaskInfoItem* t) {
  return DecodeObject(n, "TaskInfoItem", TaskInfoItemFields(t));
}

Status DecodeUpdateResItem(const Node& n, UpdateResItem* t) {
  return DecodeObject(n, "UpdateResItem", UpdateResItemFields(t));
}

// The names of a field table, for the reading pass.
template <size_t N>
std::vector<std::string_view> Names(const std::array<Field, N>& fields) {
  std::vector<std::string_view> names;
  for (const Field& f : fields) names.push_back(f.key);
  return names;
}

const Level& TaskInfoItemLevel() {
  static const Level* const level = [] {
    TaskInfoItem unused;
    return new Level{Names(TaskInfoItemFields(&unused))};
  }();
  return *level;
}

const Level& UpdateResItemLevel() {
  static const Level* const level = [] {
    UpdateResItem unused;
    return new Level{Names(UpdateResItemFields(&unused))};
  }();
  return *level;
}

constexpr int kResultField = 2;  // "result" in the envelope's field table

// The envelope's kept members: "message", "statusCode", "result" (a list
// of `element`), "totalCount" and, with a token, "agentToken".
Level EnvelopeLevel(const Level& element, bool token) {
  Level l{{"message", "statusCode", "result", "totalCount"}, kResultField, &element};
  if (token) l.names.push_back("agentToken");
  return l;
}

// Reads `text` (one JSON value and nothing after it but white space).
// Fails with kInvalidArgument "control-plane answer is not JSON: ..." and
// sets `*not_json` when the text is no JSON.
Result<Node> ParseDocument(std::string_view text, const Level& level, bool* not_json) {
  Node root;
  AnswerSax sax(&level, &root);
  if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                       /*strict=*/true)) {
    if (not_json != nullptr) *not_json = true;
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("control-plane answer is not JSON: %s", sax.error()));
  }
  return root;
}

// The three answers share their envelope; `token` is null for those
// without "agentToken".
template <typename Item>
Status DecodeEnvelope(std::string_view text, std::string_view record, const Level& item_level,
                      std::string* message, int32_t* status_code, std::vector<Item>* result,
                      int64_t* total_count, std::string* token, Status (*one)(const Node&, Item*),
                      bool* not_json) {
  const Level level = EnvelopeLevel(item_level, token != nullptr);
  FL_ASSIGN_OR_RETURN(Node doc, ParseDocument(text, level, not_json));
  if (!doc.value.is_object()) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("json: cannot unmarshal %s into %s (an object)", doc.value.type_name(), record));
  }
  std::vector<Field> fields = {
      {"message", Kind::kString, message},
      {"statusCode", Kind::kInt32, status_code},
      {"result", Kind::kCustom, nullptr,
       [&](const Node& v) { return DecodeList<Item>(v, record, "result", one, result); }},
      {"totalCount", Kind::kInt64, total_count},
  };
  if (token != nullptr) fields.push_back({"agentToken", Kind::kString, token});
  return DecodeObject(doc, record, fields);
}

Result<AgentInitResBody> DecodeInit(std::string_view json, bool* not_json) {
  AgentInitResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<TaskInfoItem>(
      json, "AgentInitResBody", TaskInfoItemLevel(), &r.Message, &r.StatusCode, &r.Result,
      &r.TotalCount, &r.AgentToken, DecodeTaskInfoItem, not_json));
  return r;
}

Result<AgentListTaskResBody> DecodeListTask(std::string_view json, bool* not_json) {
  AgentListTaskResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<TaskInfoItem>(
      json, "AgentListTaskResBody", TaskInfoItemLevel(), &r.Message, &r.StatusCode, &r.Result,
      &r.TotalCount, nullptr, DecodeTaskInfoItem, not_json));
  return r;
}

Result<AgentUpdateResBody> DecodeUpdate(std::string_view json, bool* not_json) {
  AgentUpdateResBody r;
  FL_RETURN_IF_ERROR(DecodeEnvelope<UpdateResItem>(
      json, "AgentUpdateResBody", UpdateResItemLevel(), &r.Message, &r.StatusCode, &r.Result,
      &r.TotalCount, nullptr, DecodeUpdateResItem, not_json));
  return r;
}

// Longest part of a body quoted in an error text.
constexpr size_t kBodyHeadBytes = 100;

// The start of a body for an error text: white-space runs made one space,
// at most kBodyHeadBytes bytes, quoted (control characters and invalid
// UTF-8 escaped), followed by "..." when the body goes on.
std::string BodyHead(std::string_view body) {
  std::string head;
  bool space = false;
  bool cut = false;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    if (head.size() + (space && !head.empty() ? 1 : 0) >= kBodyHeadBytes) {
      cut = true;
      break;
    }
    if (space && !head.empty()) head.push_back(' ');
    space = false;
    head.push_back(c);
  }
  return Sprintf("%q", head) + (cut ? "..." : "");
}

// The error for an answer of HTTP status `status` whose body is no JSON.
Status NotJson(int status, std::string_view body) {
  return Status::Error(ErrorCode::kInvalidArgument,
                       Sprintf("control plane answered HTTP %d with a body that is not JSON: %s",
                               status, BodyHead(body)));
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
  return DecodeInit(json, nullptr);
}

Result<AgentListTaskResBody> DecodeAgentListTaskResBody(std::string_view json) {
  return DecodeListTask(json, nullptr);
}

Result<AgentUpdateResBody> DecodeAgentUpdateResBody(std::string_view json) {
  return DecodeUpdate(json, nullptr);
}

AgentClient::AgentClient(qmx::QmxClientConfiguration config, std::string path)
    : core_(std::move(config), std::make_shared<qmx::auth::QmxV1Signer>()),
      path_(std::move(path)) {}

Result<AgentClient::Answer> AgentClient::Call(const std::string& method,
                                              const std::string& query_key,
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
    if (st.IsServiceError() && st.code() == "MalformedJSON") {
      // An error page (a wrong path, a proxy): its status and first bytes
      // say more than the decoder's failure.
      std::string text =
          response.ErrorBodyHead().empty()
              ? Sprintf("control plane answered HTTP %d: %s", st.http_status(), st.message())
              : NotJson(st.http_status(), response.ErrorBodyHead()).message();
      return Status::ServiceError(st.code(), std::move(text), st.request_id(), st.http_status(),
                                  st.error_code());
    }
    return st;
  }
  if (response.IsFail()) {
    response.CloseBody();
    metrics::ControlPlaneCall(query_key, Sprintf("http_%d", response.StatusCode()));
    return response.ServiceError();
  }
  Answer answer;
  answer.status = response.StatusCode();
  if (!read_body || response.Body() == nullptr) {
    response.CloseBody();
    return answer;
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
  answer.body = std::move(*all);
  return answer;
}

namespace {

// Decodes `answer` with `decode`; a body that is no JSON is reported with
// the answer's HTTP status and its first bytes.
template <typename T>
Result<T> DecodeAnswer(const char* kind, const AgentClient::Answer& answer,
                       Result<T> (*decode)(std::string_view, bool*)) {
  bool not_json = false;
  Result<T> decoded = decode(answer.body, &not_json);
  metrics::ControlPlaneCall(
      kind, decoded.ok() ? Sprintf("status_%d", decoded->StatusCode) : std::string("bad_answer"));
  if (not_json) return NotJson(answer.status, answer.body);
  return decoded;
}

}  // namespace

Result<AgentInitResBody> AgentClient::agentInitialization(std::string body) const {
  FL_ASSIGN_OR_RETURN(Answer answer, Call("POST", "initialization", nullptr, &body, true));
  return DecodeAnswer("initialization", answer, DecodeInit);
}

Result<AgentListTaskResBody> AgentClient::agentListTask(const std::string& agent_token) const {
  FL_ASSIGN_OR_RETURN(Answer answer, Call("GET", "listTask", &agent_token, nullptr, true));
  return DecodeAnswer("listTask", answer, DecodeListTask);
}

Result<AgentUpdateResBody> AgentClient::agentUpdataTask(std::string body) const {
  FL_ASSIGN_OR_RETURN(Answer answer, Call("PUT", "update", nullptr, &body, true));
  return DecodeAnswer("update", answer, DecodeUpdate);
}

Status AgentClient::agentQuitTask(std::string body) const {
  Result<Answer> r = Call("PUT", "quit", nullptr, &body, false);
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
