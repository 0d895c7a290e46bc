/*
 * Answers all HTTP requests of the simulator through one handler that splits them by path into
 * admin requests, object-list slices and signed agent calls. An agent call passes its checks in a
 * fixed order: one call parameter, its HTTP method, the signature, the body digest. The first
 * failed check is recorded in the ControlPlane and answered as a JSON error; a call that passes
 * them all goes to ControlPlane::Handle, whose answer is sent unchanged. Bind has to succeed
 * before serving starts, because it creates the ControlPlane that the handler dereferences.
 */
#include "cp_server.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "qmx/util/util.h"

namespace fl::cpsim {
namespace {

constexpr char kRequestIdHeader[] = "x-qmx-request-id";
constexpr char kAdminPrefix[] = "/__sim/";
constexpr char kJsonContentType[] = "application/json;charset=utf-8";

// An HTTP date ("Fri, 15 Mar 2024 08:09:10 GMT") of now, as a server with a
// clock sends on every answer.
std::string HttpDateNow() {
  // The names are fixed English ones, as HTTP requires, whatever the locale. tm_wday counts from
  // Sunday = 0 and tm_mon from January = 0, so both index directly.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  // The date takes 29 characters plus the terminating NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string NewRequestId() {
  // One generator per thread, seeded on that thread's first use, so concurrent requests need no
  // lock here.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  // Sixteen hex digits, zero-padded, and the NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

void Send(httplib::Response& res, const Answer& a) {
  res.status = a.http_status;
  res.set_content(a.body, a.content_type);
}

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message, const std::string& request_id) {
  nlohmann::ordered_json e;
  e["code"] = code;
  e["message"] = message;
  e["requestId"] = request_id;
  res.status = status;
  res.set_content(e.dump(), "application/json");
}

}  // namespace

// check_ reads options_, not the moved-from parameter; this relies on options_ being declared
// before check_ in the class.
CpServer::CpServer(CpOptions options)
    : options_(std::move(options)),
      check_{options_.access_key, options_.secret_key, false, options_.check_expiry, 900} {
  // 64 << 20 is 67108864 bytes (64 MiB); the library refuses larger bodies before the handler sees
  // them.
  server_.set_payload_max_length(size_t{64} << 20);
  server_.set_keep_alive_max_count(100000);
  server_.set_keep_alive_timeout(30);
  // Idle kept-alive connections each hold a thread; agents, workers and
  // tests together keep a few dozen open.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // The handler holds a pointer to this object, so the object must outlive serving.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    OnRequest(req, res);
  };
  // The pattern matches any path, so routing is left to OnRequest and the configurable path never
  // has to be escaped for a regex.
  server_.Get(R"(.*)", handler);
  server_.Post(R"(.*)", handler);
  server_.Put(R"(.*)", handler);
  server_.Delete(R"(.*)", handler);
}

std::variant<int, std::string> CpServer::Bind() {
  int port = options_.port == 0 ? server_.bind_to_any_port(options_.host)
                                : (server_.bind_to_port(options_.host, options_.port)
                                       ? options_.port
                                       : -1);
  // Both ways of binding report failure as -1, so one test covers them.
  if (port <= 0) {
    return "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
  }
  auto cp = ControlPlane::Load(options_.scenario, options_.public_key_pem,
                               "http://" + options_.host + ":" + std::to_string(port));
  if (!cp.ok()) return cp.status().message();
  cp_ = std::move(*cp);
  return port;
}

void CpServer::OnRequest(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Date", HttpDateNow());
  // rfind with position 0 is a starts-with test. This branch comes before the signature check,
  // which is why admin requests need no signature.
  if (req.path.rfind(kAdminPrefix, 0) == 0) {
    if (!HandleAdmin(req, res)) SendJson(res, 404, {{"error", "no such admin request"}});
    return;
  }
  if (req.path != options_.path) {
    if (req.method == "GET") {
      // An empty result means no slice has this path, and the request falls through to the 404
      // below.
      if (auto a = cp_->Slice(req.path)) {
        Send(res, *a);
        return;
      }
    }
    res.status = 404;
    res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
    return;
  }

  // A request id sent by the client is echoed, and error bodies repeat it, so both sides can match
  // a call with its answer.
  std::string request_id = req.get_header_value(kRequestIdHeader);
  if (request_id.empty()) request_id = NewRequestId();
  res.set_header(kRequestIdHeader, request_id);

  // Exactly one of the four call parameters selects the call.
  struct Kind {
    const char* param;
    const char* method;
    Call call;
  };
  static const Kind kKinds[] = {{"initialization", "POST", Call::kInit},
                                {"listTask", "GET", Call::kList},
                                {"update", "PUT", Call::kUpdate},
                                {"quit", "PUT", Call::kQuit}};
  const Kind* kind = nullptr;
  // Counting catches ambiguous queries: "?listTask&quit" gives 2 and is refused. kind is
  // dereferenced only once the count is known to be 1.
  int kinds = 0;
  for (const Kind& k : kKinds) {
    if (req.has_param(k.param)) {
      kind = &k;
      ++kinds;
    }
  }
  const std::string target = req.method + " " + req.target;
  if (kinds != 1) {
    const std::string msg = "the query must name exactly one of initialization, listTask, "
                            "update, quit";
    cp_->RecordRefused(target, 400, msg);
    SendError(res, 400, "InvalidArgument", msg, request_id);
    return;
  }
  if (req.method != kind->method) {
    const std::string msg = std::string(kind->param) + " must be sent with " + kind->method;
    cp_->RecordRefused(target, 405, msg);
    SendError(res, 405, "MethodNotAllowed", msg, request_id);
    return;
  }
  // Checked before the body is looked at, so a call with a bad signature never reaches Handle; it
  // only leaves a refusal record.
  if (auto err = tavsim::CheckRequestSignature(req, check_)) {
    cp_->RecordRefused(target, err->status, err->code + ": " + err->message);
    SendError(res, err->status, err->code, err->message, request_id);
    return;
  }
  // The digest is optional here, but one that is sent must match the body.
  if (req.has_header("Content-Md5") &&
      req.get_header_value("Content-Md5") != qmx::util::ContentMD5OfBytes(req.body)) {
    const std::string msg = "the Content-MD5 does not match the body";
    cp_->RecordRefused(target, 400, msg);
    SendError(res, 400, "BadDigest", msg, request_id);
    return;
  }
  // These deviations are noted without refusing the call. The type is compared as a whole string,
  // so "application/json" without the charset is noted too.
  if (kind->call != Call::kList) {
    const std::string type = req.get_header_value("Content-Type");
    if (type != kJsonContentType) {
      cp_->NoteProblem(std::string(kind->param) + " call with Content-Type \"" + type + "\"");
    }
    if (!req.body.empty() && !req.has_header("Content-Md5")) {
      cp_->NoteProblem(std::string(kind->param) + " call without Content-Md5");
    }
  }
  Send(res, cp_->Handle(kind->call, req.body,
                        kind->call == Call::kList ? req.get_param_value("agentToken") : ""));
}

// Returns false only when no method and name pair matches, which OnRequest turns into a 404. A
// rejected body still returns true, since its 400 answer is already set.
bool CpServer::HandleAdmin(const httplib::Request& req, httplib::Response& res) {
  // sizeof counts the NUL, so 7 characters are dropped: "/__sim/state" leaves "state".
  const std::string what = req.path.substr(sizeof(kAdminPrefix) - 1);
  if (req.method == "GET" && what == "health") {
    SendJson(res, 200, {{"status", "ok"}});
  } else if (req.method == "GET" && what == "state") {
    SendJson(res, 200, cp_->State());
  } else if (req.method == "GET" && what == "done") {
    SendJson(res, 200, {{"done", cp_->State()["allDone"]}});
  } else if (req.method == "GET" && what == "calls") {
    SendJson(res, 200, cp_->Calls(req.get_param_value("call")));
  } else if (req.method == "GET" && what == "updates") {
    SendJson(res, 200, cp_->Calls("update"));
  } else if (req.method == "POST" && (what == "task" || what == "inject")) {
    // With exceptions turned off, a parse error yields a discarded value instead of throwing.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      SendJson(res, 400, {{"error", "the body is not JSON"}});
      return true;
    }
    Status st = what == "task" ? cp_->PatchTask(req.get_param_value("taskId"), body)
                               : cp_->AddInjections(body);
    if (!st.ok()) {
      SendJson(res, 400, {{"error", st.message()}});
    } else {
      res.status = 204;
    }
  } else if (req.method == "POST" && what == "expire-tokens") {
    cp_->ExpireTokens();
    res.status = 204;
  } else {
    return false;
  }
  return true;
}

}  // namespace fl::cpsim
