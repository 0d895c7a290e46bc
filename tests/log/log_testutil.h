// Helpers for the log facility's tests: a scratch directory, file reading,
// file times, and clocks that a test controls.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "utils/clock.h"

namespace fl::log::testing {

// 2024-01-02 00:00:00 UTC.
constexpr int64_t kDay = 1704153600;
constexpr int64_t At(int h, int m, int s = 0) { return kDay + h * 3600 + m * 60 + s; }

inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// A fresh directory under the test temp dir, removed by the destructor.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "fl_log_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool Exists(const std::string& p) { return std::filesystem::exists(p); }

inline void SetMtime(const std::string& p, int64_t unix_seconds) {
  struct utimbuf t;
  t.actime = static_cast<time_t>(unix_seconds);
  t.modtime = static_cast<time_t>(unix_seconds);
  ASSERT_EQ(utime(p.c_str(), &t), 0) << p;
}

inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// A clock whose readings can be held back: while the gate is shut, Now()
// blocks. Lets a test park a writer thread in the middle of a record.
class GatedClock final : public Clock {
 public:
  explicit GatedClock(int64_t unix_seconds) : base_(unix_seconds) {}
  std::chrono::system_clock::time_point Now() const override {
    std::unique_lock<std::mutex> l(mu_);
    if (!open_) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(l, [this] { return open_; });
      --waiting_;
    }
    return base_.Now();
  }
  void SleepFor(std::chrono::milliseconds d) override { base_.SleepFor(d); }
  void Shut() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until some thread is held at the gate.
  void WaitForWaiter() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return waiting_ > 0; });
  }

 private:
  FakeClock base_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = true;
  mutable int waiting_ = 0;
};

// A writer that keeps the records it receives.
class CollectingWriter final : public LogWriter {
 public:
  void LogWrite(const LogRecord& r) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.push_back(r);
  }
  void Close() override {}
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace fl::log::testing
