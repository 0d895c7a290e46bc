// ConsoleLogWriter: writes each record at once as one line
// "[MM/DD/YY HH:MM:SS] [LEVL] message" (local time) to a stream, standard
// output by default. Used by the fallback logger for messages printed before
// the log files exist. Thread-safe: lines of concurrent calls never mix.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "log/log.h"
#include "utils/thread_annotations.h"

namespace fl::log {

class ConsoleLogWriter final : public LogWriter {
 public:
  // `out` must stay open for the writer's life; stdout when null.
  explicit ConsoleLogWriter(FILE* out = nullptr) : out_(out ? out : stdout) {}

  void LogWrite(const LogRecord& record) override FL_EXCLUDES(mu_);
  // Flushes the stream; the stream itself stays open.
  void Close() override FL_EXCLUDES(mu_);

  // The line written for `record`, line feed included.
  static std::string FormatLine(const LogRecord& record);

 private:
  Mutex mu_;  // one line at a time on out_
  FILE* const out_ FL_PT_GUARDED_BY(mu_);
};

}  // namespace fl::log
