#include "qmx/core/request.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "qmx/util/util.h"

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

// Decodes the error object over the defaults. Members are matched without
// regard to case, in document order, the later winning; a JSON null leaves
// its field alone. Returns false when the body is not such an object.
bool DecodeErrorBody(std::string_view body, std::string* code, std::string* message,
                     std::string* request_id, int* status) {
  nlohmann::ordered_json j;
  try {
    // One JSON value; what follows it is not looked at.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    std::string* text = nullptr;
    if (EqualFold(key, "code")) text = code;
    else if (EqualFold(key, "message")) text = message;
    else if (EqualFold(key, "requestId")) text = request_id;
    if (text != nullptr) {
      if (value.is_null()) continue;
      if (!value.is_string()) return false;
      *text = value.get<std::string>();
    } else if (EqualFold(key, "statusCode")) {
      if (value.is_null()) continue;
      if (!value.is_number_integer() && !value.is_number_unsigned()) return false;
      int64_t v = value.get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) return false;
      *status = static_cast<int>(v);
    }
  }
  return true;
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
  if (status_code_ < 400) return;
  std::string body;
  bool read_ok = true;
  if (response_.Body()) {
    Result<std::string> all = http::ReadAll(*response_.Body());
    read_ok = all.ok();
    if (all.ok()) body = std::move(all).value();
    response_.Body()->Close();
  }
  service_error_ = ServiceErrorFromAnswer(status_code_, status_text_, request_id_, body, read_ok);
}

Status QmxResponse::ParseJsonBody(nlohmann::ordered_json* out) {
  if (!response_.Body()) return Status::Error("unexpected end of JSON input");
  Result<std::string> all = http::ReadAll(*response_.Body());
  response_.Body()->Close();
  if (!all.ok()) return all.status();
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
