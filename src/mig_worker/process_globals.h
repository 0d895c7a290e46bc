// Process-wide objects of the worker role, built once by StaticVarInit at
// start-up and kept until the process ends.
//
//   DefaultFlowControl() the byte budget: total and available budget
//                        Worker.MaxBandWidth (bytes), largest claim
//                        BlockSize x MultiMaxConcurrency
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
//   PartBufferPool()     blocks of BlockSize bytes for part data, shared by
//                        every task; at most MaxConcurrency x
//                        MultiMaxConcurrency blocks, and no more than the
//                        byte budget at start holds (at least one block)
//   PartRunnerPool()     threads for the parts of multipart passes, shared by
//                        every task: at most MaxConcurrency x
//                        (MultiMaxConcurrency - 1), started when first needed
//   DefaultTransferKey() the RSA key of Worker.RsaPrivateKeyFile, read once
//                        (credentials.h)
//   DefaultSourceReadLimit()
//                        the cap on bytes per second read from sources,
//                        Worker.SourceReadLimit (source_read_limit.h)
//
// Threads: StaticVarInit runs once on the start-up thread before any worker
// thread exists; afterwards the values are only read, and the semaphore is
// thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mig_worker/configure.h"
#include "mig_worker/worker_flow_control.h"
#include "qmx/http/http.h"
#include "utils/buffer_pool.h"
#include "utils/status.h"
#include "utils/thread_pool.h"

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

// The worker's byte budget; nullptr before StaticVarInit.
FlowControl* DefaultFlowControl();

// The worker's running-transfer semaphore; nullptr before StaticVarInit.
ConcurrencySlots* MaxConcurrencyCh();

// The part buffers shared by every task of the worker; null before
// StaticVarInit.
std::shared_ptr<BufferPool> PartBufferPool();

// The part runner threads shared by every task of the worker; null before
// StaticVarInit.
std::shared_ptr<ThreadPool> PartRunnerPool();

// How many bytes of part blocks the worker keeps at most: MaxConcurrency x
// MultiMaxConcurrency x BlockSize, lowered to the byte budget (rounded up to
// whole blocks, at least one block) when the budget is above 0. Saturates
// instead of overflowing.
uint64_t PartBufferCapacity(int64_t block_size, int64_t max_concurrency,
                            int64_t multi_max_concurrency, int64_t budget_bytes);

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
