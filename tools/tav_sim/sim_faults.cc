/*
 * Holds the fault configuration and decides, request by request, which fault applies. Configure
 * reads JSON into a fresh Config and swaps it in only when all of it is valid; Decide then uses up
 * its counters and random draws. Both run under one mutex, so a request sees either the old
 * configuration or the new one, not a mixture. Counters of injected faults live outside the
 * Config: they survive Configure, and Clear zeroes them.
 */
#include "sim_faults.h"

namespace fl::tavsim {
namespace {

// Reads an optional member of a given JSON type; sets `err` on a mismatch.
template <typename T>
void Member(const nlohmann::json& j, const char* name, T* out, std::string* err) {
  auto it = j.find(name);
  // A null member counts as absent, so the default in *out stays. Once err is set, later calls do
  // nothing, so the first mismatch is the one reported.
  if (it == j.end() || it->is_null() || !err->empty()) return;
  try {
    *out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    *err = std::string("fault member \"") + name + "\" has the wrong type";
  }
}

const char* BodyName(ErrorBody b) {
  switch (b) {
    case ErrorBody::kJson:
      return "json";
    case ErrorBody::kMalformed:
      return "malformed";
    case ErrorBody::kText:
      return "text";
    case ErrorBody::kEmpty:
      return "empty";
  }
  return "json";
}

}  // namespace

std::string DefaultErrorCode(int status) {
  switch (status) {
    case 400:
      return "Http400";
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 429:
      return "SlowDown";
    case 500:
      return "InternalError";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    default:
      // A status without a name of its own is spelled out, so 418 gives "Http418".
      return "Http" + std::to_string(status);
  }
}

// The same seed as the default in Config, so draws repeat from run to run unless another seed is
// configured.
Faults::Faults() : rng_(1) {}

std::optional<std::string> Faults::Configure(const nlohmann::json& j) {
  if (!j.is_object()) return std::string("faults must be a JSON object");
  Config c;
  std::string err;
  std::vector<std::string> methods;
  std::vector<int> parts;
  std::string body = "json";
  Member(j, "methods", &methods, &err);
  Member(j, "params", &c.params, &err);
  Member(j, "delay_ms", &c.delay_ms, &err);
  Member(j, "delay_next", &c.delay_next, &err);
  Member(j, "reset_next", &c.reset_next, &err);
  Member(j, "reset_fraction", &c.reset_fraction, &err);
  Member(j, "lose_answer_next", &c.lose_answer_next, &err);
  Member(j, "error_next", &c.error_next, &err);
  Member(j, "error_fraction", &c.error_fraction, &err);
  Member(j, "error_status", &c.error_status, &err);
  Member(j, "error_code", &c.error_code, &err);
  Member(j, "error_body", &body, &err);
  Member(j, "fail_parts", &parts, &err);
  Member(j, "fail_parts_times", &c.fail_parts_times, &err);
  Member(j, "fail_parts_status", &c.fail_parts_status, &err);
  Member(j, "seed", &c.seed, &err);
  // Nothing shared has been touched up to the lock below, so any refusal leaves the running
  // configuration as it was.
  if (!err.empty()) return err;
  for (auto& m : methods) c.methods.insert(m);
  c.fail_parts.insert(parts.begin(), parts.end());
  if (body == "json") {
    c.error_body = ErrorBody::kJson;
  } else if (body == "malformed") {
    c.error_body = ErrorBody::kMalformed;
  } else if (body == "text") {
    c.error_body = ErrorBody::kText;
  } else if (body == "empty") {
    c.error_body = ErrorBody::kEmpty;
  } else {
    return "error_body must be json, malformed, text or empty";
  }
  if (c.error_status < 400 || c.error_status > 599 || c.fail_parts_status < 400 ||
      c.fail_parts_status > 599) {
    return std::string("error statuses must lie in 400..599");
  }
  if (c.reset_fraction < 0 || c.reset_fraction > 1 || c.error_fraction < 0 ||
      c.error_fraction > 1) {
    return std::string("fractions must lie in 0..1");
  }
  if (c.delay_ms < 0 || c.delay_ms > 600000) return std::string("delay_ms must lie in 0..600000");
  c.raw = j;
  std::lock_guard<std::mutex> lock(mu_);
  config_ = std::move(c);
  // Seeding again makes the fraction draws start over: the same configuration with the same order
  // of requests gives the same faults. The failure counts per part start over too.
  rng_.seed(config_.seed);
  part_fails_.clear();
  return std::nullopt;
}

void Faults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  config_ = Config();
  rng_.seed(config_.seed);
  part_fails_.clear();
  injected_delays_ = injected_resets_ = injected_errors_ = injected_lost_answers_ = 0;
}

nlohmann::json Faults::ToJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json part_fails = nlohmann::json::object();
  for (const auto& [n, count] : part_fails_) part_fails[std::to_string(n)] = count;
  return {{"config", config_.raw},
          {"remaining",
           {{"delay_next", config_.delay_next},
            {"reset_next", config_.reset_next},
            {"lose_answer_next", config_.lose_answer_next},
            {"error_next", config_.error_next}}},
          {"error_body", BodyName(config_.error_body)},
          {"injected",
           {{"delays", injected_delays_},
            {"resets", injected_resets_},
            {"lost_answers", injected_lost_answers_},
            {"errors", injected_errors_},
            {"part_failures", std::move(part_fails)}}}};
}

FaultDecision Faults::Decide(const std::string& method, int part_number,
                             const std::function<bool(const std::string&)>& has_param) {
  FaultDecision d;
  // The mutex is held to the end, has_param calls included, so that callback must not call back
  // into this object.
  std::lock_guard<std::mutex> lock(mu_);
  Config& c = config_;
  // A request the filters exclude returns before any counter or random draw is used, so "the next
  // N" counts matching requests only. Every name in params must be present in the query.
  if (!c.methods.empty() && c.methods.count(method) == 0) return d;
  for (const std::string& p : c.params) {
    if (!has_param(p)) return d;
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  // A delay combines with whatever fault follows. The default delay_next of -1 delays every
  // request and is not counted down; 2 delays two requests, and 0 none.
  if (c.delay_ms > 0 && c.delay_next != 0) {
    d.delay_ms = c.delay_ms;
    if (c.delay_next > 0) --c.delay_next;
    ++injected_delays_;
  }
  // While the count lasts no random number is drawn; the fraction takes over afterwards. Draws lie
  // in [0, 1), so a fraction of 1 hits every time. A reset ends the decision, so it wins over a
  // lost answer, an error and a part failure.
  if (c.reset_next > 0) {
    --c.reset_next;
    d.reset = true;
  } else if (c.reset_fraction > 0 && unit(rng_) < c.reset_fraction) {
    d.reset = true;
  }
  if (d.reset) {
    ++injected_resets_;
    return d;
  }
  if (c.lose_answer_next > 0) {
    --c.lose_answer_next;
    d.lose_answer = true;
    ++injected_lost_answers_;
    return d;
  }
  bool error = false;
  if (c.error_next > 0) {
    --c.error_next;
    error = true;
  } else if (c.error_fraction > 0 && unit(rng_) < c.error_fraction) {
    error = true;
  }
  if (error) {
    d.error_status = c.error_status;
    d.error_code = c.error_code.empty() ? DefaultErrorCode(c.error_status) : c.error_code;
    d.error_body = c.error_body;
    ++injected_errors_;
    return d;
  }
  if (part_number > 0 && c.fail_parts.count(part_number) != 0) {
    int64_t& done = part_fails_[part_number];
    // With fail_parts [3] and a limit of 2, part 3 fails on its first two uploads and the third
    // gets through. A negative limit keeps it failing.
    if (c.fail_parts_times < 0 || done < c.fail_parts_times) {
      ++done;
      d.error_status = c.fail_parts_status;
      d.error_code = DefaultErrorCode(c.fail_parts_status);
      d.error_body = c.error_body;
      ++injected_errors_;
    }
  }
  return d;
}

}  // namespace fl::tavsim
