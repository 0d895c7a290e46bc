// Test fixtures for the source adapters: real HTTP source servers run as
// child processes on free loopback ports.
//
//   fl::testing::HttpSourceSim sim;   // tools/http_source_sim program
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   sim.Url(1000, "a.bin", "mode=ignore-range")
//   sim.Content(1000, "a.bin")        // the bytes that URL serves
//
//   fl::testing::Nginx nginx(dir);    // serves the files of `dir`
//   nginx.Url("/file.bin"), nginx.UrlNoRanges("/file.bin")
//
// The sim is found through HTTP_SOURCE_SIM_BIN, or as
// tools/http_source_sim/http-source-sim above the test binary; nginx as
// /usr/sbin/nginx (or NGINX_BIN). Destructors stop and reap the children.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process_testutil.h"
#include "qmx/http/http.h"

namespace fl::testing {

// A plain GET through a fresh client, for admin calls and readiness checks.
inline int GetStatus(const std::string& url, std::string* body = nullptr) {
  qmx::http::ClientOptions o;
  o.reuse_connections = false;
  o.limits.connect_timeout = std::chrono::milliseconds(2000);
  qmx::http::Client client(o);
  qmx::http::Request req;
  size_t host_end = url.find('/', url.find("://") + 3);
  req.SetEndpoint(url.substr(0, host_end));
  req.SetUri(host_end == std::string::npos ? "/" : url.substr(host_end));
  req.SetMethod("GET");
  Result<qmx::http::Response> res = client.Execute(req);
  if (!res.ok()) return 0;
  Result<std::string> all = qmx::http::ReadAll(*res->Body());
  res->Body()->Close();
  if (body != nullptr && all.ok()) *body = *all;
  return res->StatusCode();
}

// The value of one series ("name" or "name{labels}") in a Prometheus text
// exposition; -1 when absent.
inline double MetricValue(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

// A free loopback port (closed again; a tiny race with other processes).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class HttpSourceSim {
 public:
  HttpSourceSim() {
    std::string bin = FindBuiltTool("HTTP_SOURCE_SIM_BIN", "tools/http_source_sim/http-source-sim");
    if (bin.empty()) {
      error_ = "http-source-sim not found: build it or set HTTP_SOURCE_SIM_BIN";
      return;
    }
    std::string line;
    error_ = child_.Start({bin, "--port", "0"}, &line);
    if (!error_.empty()) return;
    size_t at = line.find("127.0.0.1:");
    if (at == std::string::npos) {
      error_ = "http-source-sim did not report its address: " + line;
      return;
    }
    port_ = std::atoi(line.c_str() + at + 10);
    if (GetStatus(endpoint() + "/__sim/health") != 200) {
      error_ = "http-source-sim does not answer";
      port_ = 0;
    }
  }

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The URL of a generated object, with optional query text.
  std::string Url(int64_t size, const std::string& name, const std::string& query = "") const {
    return endpoint() + "/obj/" + std::to_string(size) + "/" + name +
           (query.empty() ? "" : "?" + query);
  }
  // The requests the sim received (method, target, range, connection).
  nlohmann::json Requests() const {
    std::string body;
    if (GetStatus(endpoint() + "/__sim/requests", &body) != 200) return nlohmann::json::array();
    return nlohmann::json::parse(body)["requests"];
  }

  // The content of Url(size, name): see tools/http_source_sim/main.cc.
  static std::string Content(int64_t size, const std::string& name) {
    uint64_t seed = 1469598103934665603ull;
    for (unsigned char c : name) {
      seed ^= c;
      seed *= 1099511628211ull;
    }
    std::string out(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < out.size(); ++i) {
      uint64_t x = seed + i / 8 + 0x9e3779b97f4a7c15ull;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
      x ^= x >> 31;
      out[i] = static_cast<char>(x >> (8 * (i % 8)));
    }
    return out;
  }

 private:
  ChildProcess child_;
  int port_ = 0;
  std::string error_;
};

// nginx serving the files of `root` on a free loopback port: "/" with byte
// ranges, "/noranges/" the same files with ranges switched off.
class Nginx {
 public:
  explicit Nginx(const std::string& root) {
    const char* env = std::getenv("NGINX_BIN");
    std::string bin = env != nullptr && *env != '\0' ? env : "/usr/sbin/nginx";
    if (::access(bin.c_str(), X_OK) != 0) {
      error_ = "nginx not found at " + bin;
      return;
    }
    char tmpl[] = "/tmp/fl-nginx-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    prefix_ = tmpl;
    int port = FreePort();
    std::ofstream conf(prefix_ + "/nginx.conf");
    conf << "worker_processes 1;\nerror_log " << prefix_ << "/error.log;\npid " << prefix_
         << "/nginx.pid;\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << prefix_ << "/body;\n"
         << "  proxy_temp_path " << prefix_ << "/proxy;\n  fastcgi_temp_path " << prefix_
         << "/fcgi;\n  uwsgi_temp_path " << prefix_ << "/uwsgi;\n  scgi_temp_path " << prefix_
         << "/scgi;\n  sendfile on;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n"
         << "    location /noranges/ { alias " << root << "/; max_ranges 0; }\n  }\n}\n";
    conf.close();
    error_ = child_.Start({bin, "-p", prefix_, "-c", prefix_ + "/nginx.conf", "-g", "daemon off;"},
                          nullptr);
    if (!error_.empty()) return;
    for (int i = 0; i < 200; ++i) {
      if (GetStatus("http://127.0.0.1:" + std::to_string(port) + "/__absent__") == 404) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "nginx did not start on port " + std::to_string(port);
  }
  ~Nginx() {
    child_.Stop();
    std::error_code ec;
    if (!prefix_.empty()) std::filesystem::remove_all(prefix_, ec);
  }

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string UrlNoRanges(const std::string& path) const { return Url("/noranges" + path); }

 private:
  ChildProcess child_;
  std::string prefix_;
  int port_ = 0;
  std::string error_;
};

}  // namespace fl::testing
