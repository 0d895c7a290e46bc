// Retry decisions of the client core: whether a failed attempt is tried again
// and how long to wait first. The decision (ShouldRetry) and the delay are
// separate so that a policy can be tested as a table and the core's pauses
// recorded by an injected clock.
//
// Policies hold no mutable state and are safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "utils/status.h"

namespace fl::qmx {

// The error an attempt ends with, as a policy sees it:
//   ok                  - no error;
//   service error       - the service answered with a status of 400 or above;
//   generic error       - a transport failure of the HTTP exchange (refused
//                         or reset connection, name resolution, time-out);
//   client error        - a refusal of this library; never retried.
class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // Whether to try again after `attempts` earlier retries ended with `error`.
  virtual bool ShouldRetry(const Status& error, int attempts) const = 0;
  // The pause before the next attempt.
  virtual std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const Status& error,
                                                                    int attempts) const = 0;
};

// Exponential back-off: up to `max_error_retry` retries, waiting
// min(max_delay, base * 2^attempts) milliseconds before each.
class BackOffRetryPolicy final : public RetryPolicy {
 public:
  BackOffRetryPolicy(int max_error_retry, int64_t max_delay_in_millis,
                     int64_t base_interval_in_millis)
      : max_error_retry_(max_error_retry),
        max_delay_in_millis_(max_delay_in_millis),
        base_interval_in_millis_(base_interval_in_millis) {}

  bool ShouldRetry(const Status& error, int attempts) const override;
  std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const Status& error,
                                                            int attempts) const override;

  int MaxErrorRetry() const { return max_error_retry_; }

 private:
  const int max_error_retry_;
  const int64_t max_delay_in_millis_;
  const int64_t base_interval_in_millis_;
};

std::shared_ptr<const RetryPolicy> NewBackOffRetryPolicy(int max_error_retry,
                                                         int64_t max_delay_in_millis,
                                                         int64_t base_interval_in_millis);

// NewBackOffRetryPolicy(3, 20000, 300): at most 4 attempts, pausing 300, 600
// and 1200 ms. Built on first use; shared by every client.
const std::shared_ptr<const RetryPolicy>& DEFAULT_RETRY_POLICY();

// Whether a service answer is one the store asks to be repeated (the table
// in retry.cc).
bool IsRetryableServiceError(int http_status, const std::string& code);

}  // namespace fl::qmx
