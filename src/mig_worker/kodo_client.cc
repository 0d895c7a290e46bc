/*
 * Asks the Kodo management service about a file and turns its answer into a KodoFileInfo or a
 * Status. Stat builds and signs one GET, sends it through a client shared by the whole process,
 * and reads a bounded amount of the body. A 200 goes to ParseKodoStat, and another status goes to
 * KodoServiceError. KodoManagementHost supplies the checked endpoint that a manager is constructed
 * with.
 */
#include "mig_worker/kodo_client.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mig_worker/kodo_signer.h"
#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr int64_t kErrorBodyLimit = 64 * 1024;
constexpr char kFormType[] = "application/x-www-form-urlencoded";

// Answers that fit no case, including redirects, which the client below does not follow, end as
// kInvalidArgument.
ErrorCode CodeOfStatus(int status) {
  if (status == 404 || status == 612 || status == 631) return ErrorCode::kNotFound;
  if (status == 401 || status == 403) return ErrorCode::kPermissionDenied;
  if (status == 429 || status == 573 || (status >= 500 && status < 600)) {
    return ErrorCode::kUnavailable;
  }
  return ErrorCode::kInvalidArgument;
}

qmx::http::Client& ManagementClient() {
  // Built on the first call, which C++ makes thread-safe for a local static. It is never deleted,
  // so no destructor can run at exit while another thread still uses it.
  static qmx::http::Client* const client = [] {
    qmx::http::ClientOptions o;
    o.follow_redirects = false;
    o.limits.connect_timeout = std::chrono::seconds(10);
    o.limits.response_header_timeout = std::chrono::seconds(60);
    o.limits.stall_timeout = std::chrono::seconds(120);
    return new qmx::http::Client(o);
  }();
  return *client;
}

}  // namespace

Status KodoServiceError(int status, std::string_view status_text, std::string_view body,
                        std::string_view request_id) {
  std::string message;
  if (!body.empty()) {
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so an
    // HTML error page falls back to the status text.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) message = *it;
    }
  }
  if (message.empty()) message = std::string(status_text);
  return Status::Error(CodeOfStatus(status), Sprintf("[Code: %d; Message: %s; RequestId: %s]",
                                                     status, message, request_id));
}

Result<std::string> KodoManagementHost() {
  const char* env = std::getenv(kKodoManagementHostEnv);
  std::string_view host = env != nullptr && *env != '\0' ? env : kKodoDefaultManagementHost;
  std::string scheme = "https";
  std::string_view rest = host;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are already gone, so "host:8080/" passes and becomes an https endpoint, while
  // "host/x" is refused. The scheme comparison is case-sensitive.
  if ((scheme != "http" && scheme != "https") || rest.empty() ||
      rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("invalid kodo management host %q (%s)", host, kKodoManagementHostEnv));
  }
  return scheme + "://" + std::string(rest);
}

KodoBucketManager::KodoBucketManager(std::shared_ptr<const KodoMac> mac,
                                     std::string management_host)
    : mac_(std::move(mac)), host_(std::move(management_host)) {}

Result<KodoFileInfo> ParseKodoStat(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto fsize = j.is_object() ? j.find("fsize") : j.end();
  // The order matters: fsize may be dereferenced only once j is known to be an object that has the
  // field. A size of 0 is valid; a missing, fractional or negative one is an error, not an empty
  // file.
  if (!j.is_object() || fsize == j.end() || !fsize->is_number_integer() || *fsize < 0) {
    return Status::Error(ErrorCode::kInternal, "kodo stat: the answer has no file size");
  }
  // Optional fields never fail the parse: an absent or wrongly typed one reads as 0, or as an
  // empty string in the helper below.
  auto number = [&j](const char* name) -> int64_t {
    auto it = j.find(name);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  auto text = [&j](const char* name) -> std::string {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  KodoFileInfo info;
  info.Fsize = fsize->get<int64_t>();
  info.Hash = text("hash");
  info.MimeType = text("mimeType");
  info.PutTime = number("putTime");
  info.Type = number("type");
  info.RestoreStatus = number("restoreStatus");
  return info;
}

Result<KodoFileInfo> KodoBucketManager::Stat(std::string_view bucket, std::string_view key) const {
  qmx::http::Request req;
  req.SetEndpoint(host_);
  req.SetMethod("GET");
  // The same string is signed and sent as the raw target, since a difference between the two would
  // invalidate the signature.
  const std::string path = "/stat/" + KodoEncodedEntryURI(bucket, key);
  req.SetRawTarget(path);
  KodoManagementRequest sign;
  sign.method = "GET";
  sign.host = req.Host();
  sign.pathQuery = path;
  sign.contentType = kFormType;
  sign.headers["X-Qiniu-Date"] = KodoQiniuDate(qmx::util::NowUTCSeconds());
  req.SetHeader("Content-Type", kFormType);
  // Reuses the signed date. A second clock read could fall in the next second and no longer match
  // the token.
  req.SetHeader("X-Qiniu-Date", sign.headers["X-Qiniu-Date"]);
  req.SetHeader("Authorization", KodoAuthorizationV2(sign, mac_->AccessKey, mac_->SecretKey));

  FL_ASSIGN_OR_RETURN(qmx::http::Response res, ManagementClient().Execute(req));
  const bool ok = res.StatusCode() == 200;
  // Both outcomes are capped, at 1 MiB for a stat answer and 64 KiB for an error. The result is
  // checked only after the close below, so a failed read closes the body too.
  Result<std::string> body = qmx::http::ReadAll(*res.Body(), ok ? 1 << 20 : kErrorBodyLimit);
  res.Body()->Close();
  if (!ok) {
    // If the error body could not be read, the HTTP status is still reported, with an empty body
    // in its place.
    return KodoServiceError(res.StatusCode(), res.StatusText(), body.ok() ? *body : "",
                            res.GetHeader("X-Reqid"));
  }
  if (!body.ok()) return body.status();
  return ParseKodoStat(*body);
}

}  // namespace fl::mig_worker
