// Test fixture that runs the control-plane simulator (the control-plane-sim
// program of this build) on a free loopback port with a scenario, for the
// agent's end-to-end tests and the simulator's own.
//
//   fl::testing::CpSim cp(scenario, key_pem);   // starts it, or !cp.ok()
//   agent.conf: Server.Host = cp.endpoint(), Account keys cp.ak()/cp.sk()
//   cp.State()                                  // per-task counts, offsets...
//   cp.WaitDone(90s)                            // every job done or removed
//
// The program is found through CP_SIM_BIN, or as
// tools/control_plane_sim/control-plane-sim under the nearest ancestor of the
// test binary. The destructor stops the child (SIGTERM, then SIGKILL after
// two seconds) and reaps it. Admin calls are meant for the test's own thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process_testutil.h"
#include "loopback_http_testutil.h"

namespace fl::testing {

class CpSim {
 public:
  static constexpr const char* kAccessKey = "cp-test-access-key";
  static constexpr const char* kSecretKey = "cp-test-secret-key";

  // `key_pem`: the workers' key (public, or private whose public half the
  // simulator uses). `extra_args`: further control-plane-sim flags.
  CpSim(const nlohmann::json& scenario, const std::string& key_pem,
        std::vector<std::string> extra_args = {}) {
    char tmpl[] = "/tmp/fl_cpsim_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::ofstream(dir_ / "scenario.json") << scenario.dump(1);
    std::ofstream(dir_ / "key.pem") << key_pem;
    const std::string bin = FindBuiltTool("CP_SIM_BIN", "tools/control_plane_sim/control-plane-sim");
    if (bin.empty()) {
      error_ = "control-plane-sim not found (build it, or set CP_SIM_BIN)";
      return;
    }
    std::vector<std::string> args = {bin,          "--port",     "0",
                                     "--scenario", (dir_ / "scenario.json").string(),
                                     "--public-key", (dir_ / "key.pem").string(),
                                     "--access-key", kAccessKey, "--secret-key", kSecretKey};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::string line;
    error_ = child_.Start(args, &line);
    if (!error_.empty()) return;
    const std::string marker = "listening on http://127.0.0.1:";
    size_t at = line.find(marker);
    if (at == std::string::npos) {
      error_ = "control-plane-sim did not start: " + line;
      child_.Stop();
      return;
    }
    port_ = std::atoi(line.c_str() + at + marker.size());
  }
  ~CpSim() {
    child_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  CpSim(const CpSim&) = delete;
  CpSim& operator=(const CpSim&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "http://" + host(); }
  std::string ak() const { return kAccessKey; }
  std::string sk() const { return kSecretKey; }

  SimHttpReply Admin(const std::string& method, const std::string& target,
                     const std::string& body = "") {
    return LoopbackRequest(port_, method, target, body);
  }
  // {"tasks":[{taskId, slice, offset, finishedCount, failedCount, totalCount,
  //   done, removed, listed, failedTasks, slices:[{downloads,...}], ...}],
  //  "tokens", "calls", "allDone", "totals", "problems"}
  nlohmann::json State() { return Json(Admin("GET", "/__sim/state")); }
  // The state record of one task (null when unknown).
  nlohmann::json Task(const std::string& id) {
    for (const auto& t : State().value("tasks", nlohmann::json::array())) {
      if (t.value("taskId", "") == id) return t;
    }
    return nullptr;
  }
  // Records of the calls, oldest first; `call` filters (init, list, update, quit).
  nlohmann::json Calls(const std::string& call = "") {
    return Json(Admin("GET", "/__sim/calls" + (call.empty() ? "" : "?call=" + call)));
  }
  bool Patch(const std::string& task_id, const nlohmann::json& patch) {
    return Admin("POST", "/__sim/task?taskId=" + task_id, patch.dump()).status == 204;
  }
  bool Inject(const nlohmann::json& rules) {
    return Admin("POST", "/__sim/inject", rules.dump()).status == 204;
  }
  bool ExpireTokens() { return Admin("POST", "/__sim/expire-tokens").status == 204; }

  // Polls until `pred(State())` holds or `limit` passes.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(State())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  // Until every job is done (or removed from the listings).
  bool WaitDone(std::chrono::seconds limit) {
    return WaitFor([](const nlohmann::json& s) { return s.value("allDone", false); }, limit);
  }

 private:
  static nlohmann::json Json(const SimHttpReply& r) {
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }

  std::filesystem::path dir_;
  ChildProcess child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace fl::testing
