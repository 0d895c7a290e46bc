// A scripted HTTP server on a free loopback port for tests of the client
// core: it records every request it receives (method, target, headers and
// body bytes as sent) and answers each with the reply the test's script
// gives for it. Built on the exchange layer's raw-socket test peer; the
// destructor stops its threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qmx/http/script_server.h"

namespace fl::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line (absolute when via a proxy)
  std::string path;    // target up to "?", percent-decoded
  std::string query;   // target after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
};

struct ScriptedReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

class LoopbackServer {
 public:
  // `script(n, request)` gives the reply to the n-th request (from 0).
  using Script = std::function<ScriptedReply(int n, const RecordedRequest&)>;

  explicit LoopbackServer(Script script)
      : script_(std::move(script)),
        server_(qmx::http::testpeer::KeepAlive(
            [this](const qmx::http::testpeer::RawRequest& raw) { return Handle(raw); })) {}

  int port() const { return server_.port(); }
  std::string host() const { return server_.host(); }
  std::string endpoint() const { return "http://" + host(); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static std::string Reason(int status) {
    static const std::map<int, std::string> kReasons = {
        {200, "OK"},           {204, "No Content"},   {206, "Partial Content"},
        {307, "Temporary Redirect"},                  {400, "Bad Request"},
        {403, "Forbidden"},    {404, "Not Found"},    {409, "Conflict"},
        {500, "Internal Server Error"},               {502, "Bad Gateway"},
        {503, "Service Unavailable"}};
    auto it = kReasons.find(status);
    return it == kReasons.end() ? "Status" : it->second;
  }

  static std::string Decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  std::string Handle(const qmx::http::testpeer::RawRequest& raw) {
    RecordedRequest rec;
    rec.method = raw.method;
    rec.target = raw.target;
    size_t q = raw.target.find('?');
    rec.path = Decode(raw.target.substr(0, q));
    if (q != std::string::npos) rec.query = raw.target.substr(q + 1);
    rec.headers = raw.headers;
    rec.body = raw.body;
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = static_cast<int>(requests_.size());
      requests_.push_back(rec);
    }
    ScriptedReply reply = script_(n, rec);
    std::string extra;
    for (const auto& [k, v] : reply.headers) extra += k + ": " + v + "\r\n";
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         Reason(reply.status) + "\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\n" + extra + "\r\n";
    if (rec.method != "HEAD") answer += reply.body;
    return answer;
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  qmx::http::testpeer::ScriptServer server_;  // last: stops before the rest goes
};

// A loopback port with nothing listening on it (connections are refused).
inline int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);  // bound but never listening: connections to it are refused
  return port;
}

}  // namespace fl::testing
