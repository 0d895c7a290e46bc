// The control plane of the simulator: plays a scenario of migration jobs
// (tasks) to agents through the four calls of the agent protocol
// (initialization, list, update, quit), serves the jobs' object-list slices,
// injects the answers a scenario asks for, and records every call so tests
// can assert counts, offsets and failed objects.
//
// ControlPlane knows no HTTP: CpServer (cp_server.h) checks signatures and
// routes requests here. One mutex guards all state; every operation takes it
// for its whole run, so calls from any number of connection threads are
// applied one at a time, in arrival order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::cpsim {

// Control-plane status codes of the protocol ("statusCode").
inline constexpr int kStatusOk = 1;
inline constexpr int kStatusUserNoTasks = 2;
inline constexpr int kStatusTaskNotExists = 3;
inline constexpr int kStatusTokenExpire = 4;

// Migration-task running status values the simulator lists.
inline constexpr int kRunningStatusRunning = 2;
inline constexpr int kRunningStatusDone = 4;
inline constexpr int kRunningStatusDoneWithFailed = 6;

// One HTTP answer.
struct Answer {
  int http_status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The four calls; also the names used in the scenario and the records.
enum class Call { kInit, kList, kUpdate, kQuit };
const char* CallName(Call call);

class ControlPlane {
 public:
  // Builds the control plane of `scenario` (format: README.md). Transfer keys
  // are encrypted with `public_key_pem` (an RSA public key, or a private key
  // whose public half is used). Slice URLs start with `slice_base`
  // ("http://host:port"). Fails with a message naming the bad member.
  static Result<std::unique_ptr<ControlPlane>> Load(const nlohmann::json& scenario,
                                                    const std::string& public_key_pem,
                                                    const std::string& slice_base);

  // One call whose signature has been checked. `body` is the request body
  // (empty for list); `token` the "agentToken" query parameter of a list.
  Answer Handle(Call call, const std::string& body, const std::string& token);
  // Records a call refused before it reached the protocol (signature, bad
  // request line) with its HTTP status and error text.
  void RecordRefused(const std::string& what, int http_status, const std::string& message);
  // Notes a protocol defect that does not refuse the call (header values,
  // key order); State lists them under "problems".
  void NoteProblem(const std::string& text);
  // A slice download: the answer for `path`, or nothing when no slice has
  // that path.
  std::optional<Answer> Slice(const std::string& path);

  // Admin views and changes.
  nlohmann::json State();
  nlohmann::json Calls(const std::string& only_call);
  // Sets listed fields of a task (dailyStartTime, dailyEndTime,
  // runningStatus) or removes it from the listings ({"remove": true}).
  Status PatchTask(const std::string& task_id, const nlohmann::json& patch);
  // Appends injection rules (the scenario's "inject" format).
  Status AddInjections(const nlohmann::json& rules);
  // Every token issued so far stops working (the next call answers 4).
  void ExpireTokens();

  struct SliceSpec;
  struct Task;
  struct Token;
  struct Rule;

  ~ControlPlane();

 private:
  ControlPlane();

  Answer InitLocked(const nlohmann::ordered_json& req) FL_REQUIRES(mu_);
  Answer ListLocked(const std::string& token) FL_REQUIRES(mu_);
  Answer UpdateLocked(const nlohmann::ordered_json& req) FL_REQUIRES(mu_);
  Answer QuitLocked(const nlohmann::ordered_json& req) FL_REQUIRES(mu_);
  // The token's record when it may be used now, counting the call; null
  // when unknown, signed off or expired (the call then answers 4).
  Token* UseToken(const std::string& token) FL_REQUIRES(mu_);
  bool Listable(const Task& t) const FL_REQUIRES(mu_);
  nlohmann::ordered_json TaskItem(Task& t) FL_REQUIRES(mu_);
  std::string SliceName(const Task& t, size_t slice, int version) const;
  std::string SliceUrl(const Task& t, size_t slice, int version) const;
  void Problem(const std::string& text) FL_REQUIRES(mu_);
  void Record(Call call, const nlohmann::json& request, const Answer& answer, bool injected,
              const std::string& token) FL_REQUIRES(mu_);

  Mutex mu_;
  std::string slice_base_;
  std::vector<std::unique_ptr<Task>> tasks_ FL_GUARDED_BY(mu_);
  std::map<std::string, Task*> by_id_ FL_GUARDED_BY(mu_);
  std::map<std::string, std::pair<Task*, size_t>> by_path_ FL_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Token>> tokens_ FL_GUARDED_BY(mu_);
  std::vector<Rule> rules_ FL_GUARDED_BY(mu_);
  int64_t token_expire_after_calls_ FL_GUARDED_BY(mu_) = 0;
  int64_t token_expire_times_ FL_GUARDED_BY(mu_) = 1;
  int64_t tokens_expired_ FL_GUARDED_BY(mu_) = 0;
  int64_t tokens_issued_ FL_GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> call_counts_ FL_GUARDED_BY(mu_);
  int64_t list_calls_ FL_GUARDED_BY(mu_) = 0;  // answered list calls (removal clock)
  std::vector<nlohmann::json> log_ FL_GUARDED_BY(mu_);
  std::vector<std::string> problems_ FL_GUARDED_BY(mu_);
  uint64_t seq_ FL_GUARDED_BY(mu_) = 0;
};

}  // namespace fl::cpsim
