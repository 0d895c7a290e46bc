// A cap on the bytes per second the worker reads from its sources: one
// token bucket shared by every transfer (and every part) of the worker.
//
// Each read of object data is booked after it returns; the bucket fills at
// the set rate up to a tenth of a second's worth, and a read that takes more
// than is there leaves the bucket in debt and makes its reader sleep until
// the debt is paid. Readers that come while it is in debt add to it and
// wait longer, so whatever the number of transfers the bytes read over any
// stretch of time stay within the rate plus one bucket (and the one read of
// each reader that is waiting for it). A sleeping reader
// does not read its socket, so the peer is held back by TCP flow control.
//
// The rate may be changed at any time (configuration reload); 0 or less
// switches the cap off. Readers already asleep keep the wait they were given.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "qmx/http/http.h"
#include "utils/clock.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

class SourceReadLimit {
 public:
  // `bytes_per_second` 0 or less: no cap. `clock` (not owned) gives the
  // time and the sleeps; the system clock by default.
  explicit SourceReadLimit(int64_t bytes_per_second, Clock* clock = nullptr);
  SourceReadLimit(const SourceReadLimit&) = delete;
  SourceReadLimit& operator=(const SourceReadLimit&) = delete;

  void SetRate(int64_t bytes_per_second) FL_EXCLUDES(mu_);
  int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }

  // Books `n` bytes just read and sleeps as long as the cap requires.
  void Consume(int64_t n);
  // Books `n` bytes and returns how long their reader has to wait, without
  // sleeping.
  std::chrono::milliseconds Reserve(int64_t n) FL_EXCLUDES(mu_);

  // Bytes booked while a cap was set, since construction.
  int64_t BookedBytes() const FL_EXCLUDES(mu_);

 private:
  Clock* const clock_;
  std::atomic<int64_t> rate_;
  mutable Mutex mu_;
  double tokens_ FL_GUARDED_BY(mu_) = 0;  // below 0: debt
  std::chrono::system_clock::time_point last_ FL_GUARDED_BY(mu_);
  int64_t booked_ FL_GUARDED_BY(mu_) = 0;
};

// `stream` with every read booked on `limit` (not owned; null: none).
// Closing the wrapper closes `stream`.
class LimitedReader final : public qmx::http::ReadCloser {
 public:
  LimitedReader(qmx::http::ReadCloser& stream, SourceReadLimit* limit)
      : stream_(stream), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { stream_.Close(); }

 private:
  qmx::http::ReadCloser& stream_;
  SourceReadLimit* const limit_;
};

// The worker's cap on source reads (Worker.SourceReadLimit); null before
// StaticVarInit.
SourceReadLimit* DefaultSourceReadLimit();
// Installs the worker's cap (StaticVarInit). Not thread-safe with readers of
// DefaultSourceReadLimit; called once at start-up.
void SetDefaultSourceReadLimit(std::unique_ptr<SourceReadLimit> limit);

}  // namespace fl::mig_worker
