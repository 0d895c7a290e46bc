// Faults the simulator injects on demand into object requests: delays,
// connection resets, error answers (by count or by fraction) and failures of
// chosen part numbers, with the shape of the error body chosen too.
//
// Threads: one Faults object is shared by every connection thread; all state
// is guarded by its mutex, and Decide is the only call on the request path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fl::tavsim {

// How an injected error answer carries its body.
enum class ErrorBody {
  kJson,       // the store's error record
  kMalformed,  // a JSON record cut short
  kText,       // an HTML page
  kEmpty,      // no body at all
};

// What to do with one request.
struct FaultDecision {
  int delay_ms = 0;        // pause before anything else
  bool reset = false;      // drop the connection with a reset, answer nothing
  bool lose_answer = false;  // serve the request, then reset instead of answering
  int error_status = 0;    // > 0: answer this error instead of serving
  std::string error_code;  // the record's code ("" = derived from the status)
  ErrorBody error_body = ErrorBody::kJson;
};

class Faults {
 public:
  Faults();

  // Replaces the whole configuration with `config` (members absent = off).
  // Returns an error text, leaving the old configuration, when a member has
  // the wrong type or value. Members:
  //   methods          list of methods the faults apply to (default: all)
  //   delay_ms         pause before each affected request
  //   delay_next       how many requests are delayed (default: every one)
  //   reset_next       the next N requests get a connection reset
  //   reset_fraction   then each request with this probability
  //   lose_answer_next the next N requests are served, but their answers
  //                    are lost: the connection is reset instead
  //   error_next       the next N requests answer error_status
  //   error_fraction   then each request with this probability
  //   error_status     status of injected errors (default 503)
  //   error_code       code of injected errors (default: from the status)
  //   error_body       "json" (default), "malformed", "text", "empty"
  //   fail_parts       part numbers whose uploads answer fail_parts_status
  //   fail_parts_times how often each listed part fails (default: always)
  //   fail_parts_status status for failed parts (default 500)
  //   seed             seed of the fraction draws (default fixed)
  std::optional<std::string> Configure(const nlohmann::json& config);
  // Turns every fault off and zeroes the counters.
  void Clear();
  // The configuration, what is left of the counted faults, and counters of
  // what was injected.
  nlohmann::json ToJson() const;

  // The decision for one object request; `part_number` is 0 unless the
  // request uploads a part.
  // `has_param(name)` says whether the request's query carries parameter
  // `name` (for the "params" filter).
  FaultDecision Decide(const std::string& method, int part_number,
                       const std::function<bool(const std::string&)>& has_param);

 private:
  struct Config {
    std::set<std::string> methods;
    std::vector<std::string> params;  // every one must be in the query
    int delay_ms = 0;
    int64_t delay_next = -1;
    int64_t reset_next = 0;
    double reset_fraction = 0;
    int64_t lose_answer_next = 0;
    int64_t error_next = 0;
    double error_fraction = 0;
    int error_status = 503;
    std::string error_code;
    ErrorBody error_body = ErrorBody::kJson;
    std::set<int> fail_parts;
    int64_t fail_parts_times = -1;
    int fail_parts_status = 500;
    uint64_t seed = 1;
    nlohmann::json raw = nlohmann::json::object();
  };

  mutable std::mutex mu_;
  Config config_;                     // guarded by mu_
  std::mt19937_64 rng_;               // guarded by mu_
  std::map<int, int64_t> part_fails_; // guarded by mu_: failures so far per part
  int64_t injected_delays_ = 0;       // guarded by mu_
  int64_t injected_resets_ = 0;       // guarded by mu_
  int64_t injected_lost_answers_ = 0;  // guarded by mu_
  int64_t injected_errors_ = 0;       // guarded by mu_
};

// The error code a status stands for when none is configured.
std::string DefaultErrorCode(int status);

}  // namespace fl::tavsim
