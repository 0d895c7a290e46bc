/*
 * Turns a record into one timestamped line and writes it straight to a stdio stream, with a logger
 * built around it for use without log files. Formatting happens before the lock is taken, so mu_
 * covers only the write and the flush.
 */
#include "log/console_writer.h"

#include <time.h>

namespace fl::log {

std::string ConsoleLogWriter::FormatLine(const LogRecord& record) {
  time_t t = std::chrono::system_clock::to_time_t(record.created);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[64];
  // tm_mon counts from 0 and tm_year from 1900, so a tm_year of 105 becomes 2005 and prints as 05.
  snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
           (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(record.message.size() + 32);
  line.append("[").append(stamp).append("] [").append(LevelCode(record.level)).append("] ");
  line.append(record.message).push_back('\n');
  return line;
}

void ConsoleLogWriter::LogWrite(const LogRecord& record) {
  std::string line = FormatLine(record);
  MutexLock l(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Console lines announce start-up failures; they must be out before the
  // process ends.
  std::fflush(out_);
}

void ConsoleLogWriter::Close() {
  MutexLock l(mu_);
  std::fflush(out_);
}

Logger& FallbackLogger() {
  static Logger* const kLogger = [] {
    auto* lg = new Logger(Profile::kWorker);
    lg->AddFilter("stdout", Level::DEBUG, std::make_shared<ConsoleLogWriter>());
    return lg;
  }();
  return *kLogger;
}

}  // namespace fl::log
