// Clock: the wall clock and sleeping, behind an interface so that leases,
// quota windows, daily windows and log rotation can be tested with a clock
// the test sets. SystemClock() is process-wide and never destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace fl {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall-clock time. Thread-safe.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Blocks the caller for `d` of this clock's time. Thread-safe.
  virtual void SleepFor(std::chrono::milliseconds d) = 0;

  // Unix seconds of Now().
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  // Unix milliseconds of Now().
  int64_t NowUnixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch())
        .count();
  }
};

// The real clock.
Clock* SystemClock();

// A clock for tests: time moves only when the test says so. SleepFor advances
// the clock by the requested amount at once and records the pause.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds = 1700000000);
  std::chrono::system_clock::time_point Now() const override;
  void SleepFor(std::chrono::milliseconds d) override;

  void SetUnix(int64_t unix_seconds);
  void Set(std::chrono::system_clock::time_point t);
  void Advance(std::chrono::milliseconds d);
  // Pauses requested through SleepFor, in order.
  std::vector<std::chrono::milliseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;        // guarded by mu_
  std::vector<std::chrono::milliseconds> sleeps_;    // guarded by mu_
};

}  // namespace fl
