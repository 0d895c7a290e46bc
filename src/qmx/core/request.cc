#include "qmx/core/request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::qmx {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The code of an error answer without a body.
std::string CodeForEmptyBody(int status, const std::string& status_text) {
  switch (status) {
    case 400: return "InvalidHTTPRequest";
    case 403: return "AccessDenied";
    case 412: return "PreconditionFailed";
    case 500: return "InternalError";
    default: break;
  }
  // "503 Service Unavailable" -> "ServiceUnavailable": the words after the
  // number, joined.
  std::string code;
  size_t pos = status_text.find(' ');
  if (pos == std::string::npos) return code;
  for (char c : status_text.substr(pos + 1)) {
    if (c != ' ') code.push_back(c);
  }
  return code;
}

// Decodes the error object over the defaults in one pass that keeps only
// the four members it reads (time and memory linear in the body, whatever
// its number of keys). Members are matched without regard to case, in
// document order, the later winning; a JSON null leaves its field alone; a
// member of the wrong type fails the decode. Returns false when the body is
// not such an object.
class ErrorBodySax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ErrorBodySax(std::string* code, std::string* message, std::string* request_id, int* status)
      : code_(code), message_(message), request_id_(request_id), status_(status) {}

  // A null body keeps every default; a null member leaves its field alone.
  bool null() override { return true; }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT32_MAX)) return Integer(INT64_MAX);
    return Integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t& v) override {
    if (depth_ == 0) return false;  // the body is a bare string
    if (depth_ > 1 || field_ == Field::kOther) return true;
    if (field_ == Field::kStatus) return false;
    Text() = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (EqualFold(k, "code")) field_ = Field::kCode;
    else if (EqualFold(k, "message")) field_ = Field::kMessage;
    else if (EqualFold(k, "requestId")) field_ = Field::kRequestId;
    else if (EqualFold(k, "statusCode")) field_ = Field::kStatus;
    else field_ = Field::kOther;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the body is an array, not an object
    return Open();
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { kOther, kCode, kMessage, kRequestId, kStatus };

  std::string& Text() {
    return field_ == Field::kCode ? *code_ : field_ == Field::kMessage ? *message_ : *request_id_;
  }
  // A boolean, float or out-of-range number: fine inside an unread member,
  // a type error for a read one or as the whole body.
  bool Scalar() { return depth_ > 1 || (depth_ == 1 && field_ == Field::kOther); }
  bool Integer(int64_t v) {
    if (depth_ != 1 || field_ != Field::kStatus) return Scalar();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *status_ = static_cast<int>(v);
    return true;
  }
  // An object or array opens: as the whole body (an object), inside an
  // unread member, or as the value of a read member (a type error).
  bool Open() {
    if (depth_ == 1 && field_ != Field::kOther) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) field_ = Field::kOther;
    return true;
  }

  std::string* code_;
  std::string* message_;
  std::string* request_id_;
  int* status_;
  int depth_ = 0;
  Field field_ = Field::kOther;
};

bool DecodeErrorBody(std::string_view body, std::string* code, std::string* message,
                     std::string* request_id, int* status) {
  ErrorBodySax sax(code, message, request_id, status);
  // One JSON value; what follows it is not looked at.
  return nlohmann::json::sax_parse(body.begin(), body.end(), &sax,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
}

// Reads `body` to its end, failing with kResourceExhausted as soon as more
// than `limit` bytes have arrived.
Result<std::string> ReadLimited(http::ReadCloser& body, int64_t limit, const char* what) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + kChunk);
    Result<size_t> n = body.Read(out.data() + old, kChunk);
    if (!n.ok()) return n.status();
    out.resize(old + std::min(*n, kChunk));
    if (*n == 0) return out;
    if (static_cast<int64_t>(out.size()) > limit) {
      return Status::Error(ErrorCode::kResourceExhausted,
                           Sprintf("%s larger than %d bytes", what, limit));
    }
  }
}

}  // namespace

void QmxRequest::SetBody(const ::fl::qmx::Body& body) {
  SetBody(body.Stream());
  SetLength(body.Size());
  if (body.Size() >= 1) {
    SetHeader("Content-Md5", body.ContentMD5());
    SetHeader("Content-Length", std::to_string(body.Size()));
  }
}

void QmxRequest::BuildHttpRequest() {
  if (request_id_.empty()) request_id_ = util::NewUUID();
  SetHeader(std::string(REQUEST_ID_HEADER), request_id_);
}

Status ServiceErrorFromAnswer(int status, const std::string& status_text,
                              const std::string& request_id, std::string_view body,
                              bool body_read_ok) {
  std::string code;
  std::string message = status_text;
  std::string rid = request_id;
  int code_status = status;
  if (!body_read_ok ||
      (!body.empty() && !DecodeErrorBody(body, &code, &message, &rid, &code_status))) {
    return Status::ServiceError("MalformedJSON", "Service json error message decode failed",
                                request_id, status);
  }
  if (body.empty()) code = CodeForEmptyBody(status, status_text);
  return Status::ServiceError(std::move(code), std::move(message), std::move(rid), code_status);
}

void QmxResponse::ParseResponse() {
  status_code_ = response_.StatusCode();
  status_text_ = response_.StatusText();
  request_id_ = response_.GetHeader(REQUEST_ID_HEADER);
  debug_id_ = response_.GetHeader(DEBUG_ID_HEADER);
  service_error_ = Status();
  error_body_head_.clear();
  if (status_code_ < 400) return;
  std::string body;
  bool read_ok = true;
  if (response_.Body()) {
    Result<std::string> all = ReadLimited(*response_.Body(), kMaxErrorBodyBytes, "error body");
    read_ok = all.ok();
    if (all.ok()) body = std::move(all).value();
    response_.Body()->Close();
    error_body_head_ = body.substr(0, kErrorBodyHeadBytes);
    if (all.status().IsCode(ErrorCode::kResourceExhausted)) {
      // Still a service error of this status, so the retry policy decides
      // as for any other answer; the message says why nothing was decoded.
      service_error_ = Status::ServiceError("MalformedJSON", all.status().message(), request_id_,
                                            status_code_);
      return;
    }
  }
  service_error_ = ServiceErrorFromAnswer(status_code_, status_text_, request_id_, body, read_ok);
}

Status QmxResponse::ParseJsonBody(nlohmann::json* out, int64_t limit) {
  if (!response_.Body()) return Status::Error("unexpected end of JSON input");
  Result<std::string> all = ReadLimited(*response_.Body(), limit, "response body");
  response_.Body()->Close();
  if (!all.ok()) return all.status();
  // One JSON value; what follows it is not looked at. The sorted object
  // type keeps decoding in n log n of the number of members.
  try {
    std::istringstream in{std::move(all).value()};
    in >> *out;
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(std::string("json decode failed: ") + e.what());
  }
  return Status::OK();
}

void QmxResponse::CloseBody() {
  if (response_.Body()) response_.Body()->Close();
}

}  // namespace fl::qmx
