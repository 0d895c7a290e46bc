/*
 * Turns log calls into records and hands them to the writers. AddFilter and ClearFilters publish a
 * filter map together with its lowest level, which log calls test without a lock. BuildMessage
 * then makes the text, and Dispatch adds time and source and calls the writers from its own
 * snapshot of the map.
 */
#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace fl::log {

const char* LevelCode(Level level) {
  static const char* const kCodes[] = {"FNST", "FINE", "DEBG", "TRAC",
                                       "INFO", "WARN", "EROR", "CRIT"};
  int i = static_cast<int>(level);
  return (i >= 0 && i < 8) ? kCodes[i] : "INFO";
}

Level StringToLevel(std::string_view text) {
  // The whole text must match, without trimming: "warning" gives WARNING, but "WARN" gives INFO.
  std::string up(text);
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (up == "DEBUG") return Level::DEBUG;
  if (up == "TRACE") return Level::TRACE;
  if (up == "WARNING") return Level::WARNING;
  if (up == "ERROR") return Level::ERROR;
  if (up == "CRITICAL") return Level::CRITICAL;
  return Level::INFO;
}

void Logger::AddFilter(const std::string& name, Level level, std::shared_ptr<LogWriter> writer) {
  MutexLock l(mu_);
  auto next = filters_ ? std::make_shared<std::map<std::string, FilterEntry>>(*filters_)
                       : std::make_shared<std::map<std::string, FilterEntry>>();
  (*next)[name] = FilterEntry{level, std::move(writer)};
  int lowest = 8;
  // Recomputed over all filters because replacing one can raise the minimum: with "log" at 2 and
  // "log_wf" at 5, setting "log" to 6 gives 5.
  for (const auto& [n, f] : *next) lowest = std::min(lowest, static_cast<int>(f.level));
  filters_ = std::move(next);
  min_level_.store(lowest, std::memory_order_relaxed);
}

void Logger::ClearFilters() {
  MutexLock l(mu_);
  filters_.reset();
  // 8 lies above CRITICAL (7), so Accepts refuses every level.
  min_level_.store(8, std::memory_order_relaxed);
}

std::string Logger::BuildMessage(std::string_view fmt, std::span<const FmtArg> args,
                                 bool error_level) const {
  if (profile_ == Profile::kAgent) {
    if (args.empty()) return std::string(fmt);
    // The agent fills the format with every argument only when their number
    // equals the number of '%' signs; otherwise the last argument is left out.
    size_t pct = static_cast<size_t>(std::count(fmt.begin(), fmt.end(), '%'));
    if (pct == args.size()) return VSprintf(fmt, args);
    // `args` is not empty here, so the subtraction cannot wrap.
    return VSprintf(fmt, args.first(args.size() - 1));
  }
  // Worker profile: with arguments, or at an error level, the text always goes
  // through formatting; an Info-like call without arguments keeps it as is.
  if (args.empty() && !error_level) return std::string(fmt);
  return VSprintf(fmt, args);
}

void Logger::Dispatch(Level level, const std::source_location& where, std::string message) {
  std::shared_ptr<const std::map<std::string, FilterEntry>> filters;
  {
    // Held only to copy the pointer, so a writer waiting for queue room does not block other
    // callers on this mutex. The copy also keeps the writers alive if the filters are cleared
    // meanwhile.
    MutexLock l(mu_);
    filters = filters_;
  }
  if (!filters) return;
  LogRecord rec;
  rec.level = level;
  rec.created = std::chrono::system_clock::now();
  if (profile_ == Profile::kAgent) {
    rec.source = std::string(where.function_name()) + ":" + std::to_string(where.line());
  } else {
    const char* file = where.file_name();
    const char* slash = std::strrchr(file, '/');
    rec.source = std::string(slash ? slash + 1 : file) + ":" + std::to_string(where.line());
  }
  rec.message = std::move(message);
  for (const auto& [name, f] : *filters) {
    // Accepts only showed that some filter takes the level, so each one is checked again.
    if (static_cast<int>(level) >= static_cast<int>(f.level)) f.writer->LogWrite(rec);
  }
}

Logger& AgentLogger() {
  static Logger* const kLogger = new Logger(Profile::kAgent);
  return *kLogger;
}

Logger& WorkerLogger() {
  static Logger* const kLogger = new Logger(Profile::kWorker);
  return *kLogger;
}

Logger& WorkerAccessLogger() {
  static Logger* const kLogger = new Logger(Profile::kWorker);
  return *kLogger;
}

}  // namespace fl::log
