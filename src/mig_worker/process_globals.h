// Process-wide objects of the worker role, built once by StaticVarInit at
// start-up and kept until the process ends.
//
//   MaxConcurrencyCh()   counting semaphore of running transfers
//                        (capacity Worker.MaxConcurrency); the shutdown drain
//                        reads its fill level without taking a slot
//   MultiMaxConcurrency, MaxRetry, BlockSize
//                        copies of Migration.MultiMaxConcurrency,
//                        Worker.MaxRetry and Migration.BlockSize
//   ClientLocalIP()      first IPv4 address of an interface that is up and not
//                        loopback, "0.0.0.0" when there is none
//   HttpClient()         the plain HTTP client of the URL, KS3 and Kodo
//                        sources: no connection reuse, connect time-out
//                        Worker.HttpConnectTimeout, at most 10 redirects in a
//                        row, no whole-exchange time-out
//
// Threads: StaticVarInit runs once on the start-up thread before any worker
// thread exists; afterwards the values are only read, and the semaphore is
// thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mig_worker/configure.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// A bounded counting semaphore: Acquire blocks while every slot is taken.
class ConcurrencySlots {
 public:
  explicit ConcurrencySlots(int64_t capacity);
  ConcurrencySlots(const ConcurrencySlots&) = delete;
  ConcurrencySlots& operator=(const ConcurrencySlots&) = delete;

  // Takes a slot, waiting while none is free.
  void Acquire();
  // Takes a slot if one is free; false otherwise.
  bool TryAcquire();
  // Gives a slot back. Releasing more than was taken is a programming error
  // and is ignored.
  void Release();
  // Slots taken now.
  int64_t Len() const;
  int64_t Cap() const { return capacity_; }

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;  // guarded by mu_
};

// The worker's running-transfer semaphore; nullptr before StaticVarInit.
ConcurrencySlots* MaxConcurrencyCh();

// Copies of the worker settings used by the migration code.
extern int64_t MultiMaxConcurrency;
extern int64_t MaxRetry;
extern int64_t BlockSize;

// The worker's plain HTTP client; nullptr before StaticVarInit. Thread-safe.
qmx::http::Client* HttpClient();

// The options of that client for a connect time-out of `connect_timeout_ms`
// milliseconds (0 or less: libcurl's default of 300 seconds).
qmx::http::ClientOptions PlainClientOptions(int32_t connect_timeout_ms);

// The address sent with every task request and result.
const std::string& ClientLocalIP();

// The first IPv4 address of an interface that is up and not a loopback
// interface, skipping loopback addresses; an error when there is none or the
// interfaces cannot be listed.
Result<std::string> ExternalIP();

// Builds the worker's process-wide objects from its configuration, in order.
// Cannot fail; a second call changes nothing.
void StaticVarInit(const Configure& cfg);

}  // namespace fl::mig_worker
