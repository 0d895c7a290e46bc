/*
 * Provides the process-wide real clock and a settable one whose mutex guards both its time and its
 * list of recorded sleeps.
 */
#include "utils/clock.h"

#include <thread>

namespace fl {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  void SleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock* SystemClock() {
  // Never deleted, so the pointer stays usable even while other statics are being destroyed at
  // exit.
  static Clock* const kClock = new RealClock();
  return kClock;
}

FakeClock::FakeClock(int64_t unix_seconds)
    : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

// Returns at once; the record and the new time change under one lock.
void FakeClock::SleepFor(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  sleeps_.push_back(d);
  now_ += d;
}

void FakeClock::SetUnix(int64_t unix_seconds) {
  Set(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// May also move time backwards; recorded sleeps are kept.
void FakeClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  now_ += d;
}

std::vector<std::chrono::milliseconds> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> l(mu_);
  return sleeps_;
}

}  // namespace fl
