/*
 * Does the token arithmetic that paces source reads. LimitedReader passes the size of each
 * successful read to Consume, which lets Reserve book it under the lock and then sleeps with the
 * lock released, so other readers can book meanwhile. No timer fills the bucket: Reserve and
 * SetRate work out what has flowed in since last_ when they are called.
 */
#include "mig_worker/source_read_limit.h"

#include <algorithm>
#include <cmath>

namespace fl::mig_worker {
namespace {

// The bucket holds this share of a second's worth of bytes.
constexpr int64_t kBucketDivisor = 10;

// The floor of one token matters for tiny rates: 1000 bytes per second gives 100, but 5 gives 1
// instead of 0.5.
double Capacity(int64_t rate) {
  return std::max<double>(1.0, static_cast<double>(rate) / kBucketDivisor);
}

SourceReadLimit* g_source_read_limit = nullptr;

}  // namespace

SourceReadLimit::SourceReadLimit(int64_t bytes_per_second, Clock* clock)
    : clock_(clock != nullptr ? clock : SystemClock()),
      rate_(std::max<int64_t>(bytes_per_second, 0)) {
  MutexLock l(mu_);
  tokens_ = rate_ > 0 ? Capacity(rate_) : 0;
  last_ = clock_->Now();
}

void SourceReadLimit::SetRate(int64_t bytes_per_second) {
  bytes_per_second = std::max<int64_t>(bytes_per_second, 0);
  MutexLock l(mu_);
  const int64_t old = rate_.load(std::memory_order_relaxed);
  if (old == bytes_per_second) return;
  const auto now = clock_->Now();
  if (old <= 0) {
    // Switched on: a full bucket, as at start.
    tokens_ = bytes_per_second > 0 ? Capacity(bytes_per_second) : 0;
  } else if (bytes_per_second > 0) {
    // What filled at the old rate until now stays; a debt stays a debt.
    const double secs = std::chrono::duration<double>(now - last_).count();
    // Time already passed is credited at the old rate, then cut to the new size. From rate 1000 to
    // 500 with 80 tokens and 10 ms gone, 90 becomes 50.
    if (secs > 0) tokens_ += secs * static_cast<double>(old);
    tokens_ = std::min(tokens_, Capacity(bytes_per_second));
  }
  last_ = now;
  rate_.store(bytes_per_second, std::memory_order_relaxed);
}

std::chrono::milliseconds SourceReadLimit::Reserve(int64_t n) {
  // This load without the lock is a shortcut for the uncapped case. The rate is read again under
  // mu_ because SetRate may switch it off in between.
  if (n <= 0 || rate_.load(std::memory_order_relaxed) <= 0) return std::chrono::milliseconds(0);
  MutexLock l(mu_);
  const int64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate <= 0) return std::chrono::milliseconds(0);
  const auto now = clock_->Now();
  const double secs = std::chrono::duration<double>(now - last_).count();
  // A clock that stepped back adds nothing and restarts from its reading.
  if (secs > 0) tokens_ = std::min(Capacity(rate), tokens_ + secs * static_cast<double>(rate));
  last_ = now;
  tokens_ -= static_cast<double>(n);
  booked_ += n;
  if (tokens_ >= 0) return std::chrono::milliseconds(0);
  // Rounded up so that no reader wakes before the debt is paid. At rate 1000, a full bucket of 100
  // less a read of 350 leaves -250, a wait of 250 ms.
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::ceil(-tokens_ * 1000.0 / static_cast<double>(rate))));
}

void SourceReadLimit::Consume(int64_t n) {
  const std::chrono::milliseconds wait = Reserve(n);
  if (wait.count() > 0) clock_->SleepFor(wait);
}

int64_t SourceReadLimit::BookedBytes() const {
  MutexLock l(mu_);
  return booked_;
}

Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  Result<size_t> got = stream_.Read(buf, n);
  if (limit_ != nullptr && got.ok() && *got > 0) limit_->Consume(static_cast<int64_t>(*got));
  return got;
}

SourceReadLimit* DefaultSourceReadLimit() { return g_source_read_limit; }

void SetDefaultSourceReadLimit(std::unique_ptr<SourceReadLimit> limit) {
  // The old limit is freed here, so nobody may still hold a pointer to it.
  delete g_source_read_limit;
  g_source_read_limit = limit.release();
}

}  // namespace fl::mig_worker
