// Test fixture that runs the tav store simulator (the tav-sim program of
// this build) as a child process on a free loopback port, for tests that
// need a real store to talk to.
//
//   fl::testing::TavSim sim;                 // starts it, or sim.ok() is false
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   client endpoint: sim.endpoint()          // "http://127.0.0.1:PORT"
//   keys:            sim.ak(), sim.sk()
//   sim.SetFaults({{"error_next", 2}});      // next two requests answer 503
//   nlohmann::json st = sim.State();         // objects and open uploads
//
// The program is found through the environment variable TAV_SIM_BIN, or
// else as tools/tav_sim/tav-sim under the nearest ancestor directory of the
// running test binary (the build directory). The destructor stops the child
// (SIGTERM, then SIGKILL after two seconds) and reaps it.
//
// Admin calls use a plain loopback socket with one request per connection;
// they are meant for the test's own thread, not for concurrent use.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process_testutil.h"
#include "loopback_http_testutil.h"

namespace fl::testing {

class TavSim {
 public:
  static constexpr const char* kAccessKey = "sim-test-access-key";
  static constexpr const char* kSecretKey = "sim-test-secret-key";

  // Starts the simulator with the fixture's keys, a free port and
  // `extra_args` (tav-sim flags, e.g. {"--data-dir", dir}).
  explicit TavSim(std::vector<std::string> extra_args = {}) { Start(extra_args); }
  ~TavSim() { Stop(); }
  TavSim(const TavSim&) = delete;
  TavSim& operator=(const TavSim&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:PORT"
  std::string endpoint() const { return "http://" + host(); }
  std::string ak() const { return kAccessKey; }
  std::string sk() const { return kSecretKey; }
  pid_t pid() const { return child_.pid(); }

  // Replaces the fault configuration (see tav-sim's /__sim/faults).
  bool SetFaults(const nlohmann::json& faults) {
    return Admin("POST", "/__sim/faults", faults.dump()).status == 200;
  }
  bool ClearFaults() { return Admin("DELETE", "/__sim/faults").status == 200; }
  nlohmann::json Faults() { return Json(Admin("GET", "/__sim/faults")); }
  // {"objects":[{bucket,key,size,md5,eTag,contentMd5,parts,headers:{...}}],
  //  "uploads":[{uploadId,bucket,key,headers,parts:[{partNumber,size,eTag}]}], ...}
  nlohmann::json State() { return Json(Admin("GET", "/__sim/state")); }
  // The state record of one object, or null when it does not exist.
  nlohmann::json Object(const std::string& bucket, const std::string& key) {
    nlohmann::json st = State();
    if (st.contains("objects")) {
      for (const auto& o : st["objects"]) {
        if (o.value("bucket", "") == bucket && o.value("key", "") == key) return o;
      }
    }
    return nullptr;
  }
  // The stored bytes of an object, unsigned; nullopt when it does not exist.
  std::optional<std::string> ObjectBody(const std::string& bucket, const std::string& key) {
    SimHttpReply r = Admin("GET", "/__sim/object?bucket=" + Escape(bucket) + "&key=" + Escape(key));
    if (r.status != 200) return std::nullopt;
    return r.body;
  }
  // The log of object requests, oldest first: method, path, params, status,
  // reset, requestId, signed, signedHeaders, headers (lower-case names, no
  // Authorization), bodyMd5 for received bodies.
  nlohmann::json Requests() {
    nlohmann::json j = Json(Admin("GET", "/__sim/requests"));
    return j.contains("requests") ? j["requests"] : nlohmann::json::array();
  }
  bool ClearRequests() { return Admin("DELETE", "/__sim/requests").status == 204; }
  // Forgets objects, uploads, faults and the request log.
  bool Reset() { return Admin("POST", "/__sim/reset").status == 204; }

  // One raw request to the simulator (any path; no signature is added).
  SimHttpReply Admin(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}) {
    return LoopbackRequest(port_, method, target, body, headers);
  }

  // Where the simulator program is expected (see the file comment); "" when
  // it cannot be found.
  static std::string BinaryPath() { return FindBuiltTool("TAV_SIM_BIN", "tools/tav_sim/tav-sim"); }

 private:
  static std::string Escape(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
        out.push_back(static_cast<char>(ch));
      } else {
        out.push_back('%');
        out.push_back(kHex[ch >> 4]);
        out.push_back(kHex[ch & 15]);
      }
    }
    return out;
  }

  static nlohmann::json Json(const SimHttpReply& r) {
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }

  void Start(const std::vector<std::string>& extra_args) {
    std::string bin = BinaryPath();
    if (bin.empty()) {
      error_ = "tav-sim not found: build the tav-sim target or set TAV_SIM_BIN";
      return;
    }
    std::vector<std::string> args = {bin,        "--port",       "0",       "--access-key",
                                     kAccessKey, "--secret-key", kSecretKey};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The first line names the address once the socket listens.
    std::string line;
    if (std::string err = child_.Start(std::move(args), &line); !err.empty()) {
      error_ = err;
      return;
    }
    size_t at = line.find("127.0.0.1:");
    if (at == std::string::npos) {
      error_ = "tav-sim did not report its address (output: " + line + ")";
      Stop();
      return;
    }
    port_ = std::atoi(line.c_str() + at + 10);
    if (port_ <= 0 || Admin("GET", "/__sim/health").status != 200) {
      error_ = "tav-sim does not answer on " + line;
      port_ = 0;
      Stop();
    }
  }

  void Stop() { child_.Stop(); }

  ChildProcess child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace fl::testing
