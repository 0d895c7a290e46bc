#include "qmx/core/retry.h"

#include <string>

namespace fl::qmx {
namespace {

// Service answers worth another attempt. kAnyStatus matches every status not
// listed with a rule of its own; an empty code matches every code.
constexpr int kAnyStatus = -1;
struct RetryRule {
  int status;
  const char* code;
};
constexpr RetryRule kRetryRules[] = {
    // The store failed internally; a later attempt usually lands elsewhere.
    {500, ""},
    // A gateway could not reach the store behind it.
    {502, ""},
    // The store is overloaded or in maintenance and sheds requests.
    {503, ""},
    // The front end's catch-all for a request cut or garbled in transit; any
    // other 400 is the request's own fault and fails the same way again.
    {400, "Http400"},
    // The request arrived after its signature's validity window, typically
    // because it queued too long on a busy link.
    {kAnyStatus, "RequestExpired"},
};

bool HasOwnRule(int status) {
  for (const RetryRule& r : kRetryRules) {
    if (r.status == status) return true;
  }
  return false;
}

}  // namespace

bool IsRetryableServiceError(int http_status, const std::string& code) {
  const bool own = HasOwnRule(http_status);
  for (const RetryRule& r : kRetryRules) {
    bool status_matches = r.status == http_status || (r.status == kAnyStatus && !own);
    if (status_matches && (r.code[0] == '\0' || code == r.code)) return true;
  }
  return false;
}

bool BackOffRetryPolicy::ShouldRetry(const Status& error, int attempts) const {
  if (attempts >= max_error_retry_) return false;
  if (error.ok()) return true;
  switch (error.kind()) {
    case ErrorKind::kService:
      return IsRetryableServiceError(error.http_status(), error.code());
    case ErrorKind::kGeneric:  // transport failures of the exchange layer
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds BackOffRetryPolicy::GetDelayBeforeNextRetryInMillis(
    const Status& /*error*/, int attempts) const {
  if (attempts < 0 || attempts >= 64) return std::chrono::milliseconds(0);
  int64_t delay = max_delay_in_millis_;
  // base * 2^attempts, saturating at the maximum instead of wrapping round.
  if (base_interval_in_millis_ <= 0) {
    delay = 0;
  } else if (attempts < 62 && base_interval_in_millis_ <= (max_delay_in_millis_ >> attempts)) {
    delay = base_interval_in_millis_ << attempts;
  }
  return std::chrono::milliseconds(delay < 0 ? 0 : delay);
}

std::shared_ptr<const RetryPolicy> NewBackOffRetryPolicy(int max_error_retry,
                                                         int64_t max_delay_in_millis,
                                                         int64_t base_interval_in_millis) {
  return std::make_shared<const BackOffRetryPolicy>(max_error_retry, max_delay_in_millis,
                                                    base_interval_in_millis);
}

const std::shared_ptr<const RetryPolicy>& DEFAULT_RETRY_POLICY() {
  static const auto* const kPolicy =
      new std::shared_ptr<const RetryPolicy>(NewBackOffRetryPolicy(3, 20000, 300));
  return *kPolicy;
}

}  // namespace fl::qmx
