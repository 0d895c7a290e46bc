/*
 * Turns a failed transfer into one JSON line and appends it to the file of its migration task.
 * Append is the entry point: Line builds the text, passing error text through ScrubUrls before
 * service fields are taken from it, while FileName and Directory give the path. Those steps touch
 * no shared state and run before the lock. Under mu_, Append then checks the size, lets Rotate
 * shift older files if the line would not fit, opens the file and writes. A write that fails
 * midway is undone by truncating to the size noted before it.
 */
#include "agent/failed_object_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/strformat.h"

namespace fl::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char kDirName[] = "failed-objects";
// Keeps the whole name well under the usual 255-byte limit for a file name: 128 bytes plus
// ".jsonl" make 134, and a rotation suffix such as ".4" still has to fit.
constexpr size_t kMaxFileStem = 128;

const char* OutcomeText(common::FailedTransfer::Reason r) {
  switch (r) {
    case common::FailedTransfer::Reason::kReported:
      return "failed";
    case common::FailedTransfer::Reason::kLeaseExpired:
      return "lease expired";
    case common::FailedTransfer::Reason::kTaskDeleted:
      return "task deleted";
    case common::FailedTransfer::Reason::kRefused:
      return "refused";
  }
  // Reached only for a value outside the four cases. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point at a reason added without a text.
  return "failed";
}

std::string Rfc3339Millis(int64_t unix_millis) {
  // Splits seconds from milliseconds: 1500 gives 1 second and a remainder of 500, written as
  // "1970-01-01T00:00:01.500Z".
  const std::time_t secs = static_cast<std::time_t>(unix_millis / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_millis % 1000));
  return buf;
}

// The code and request id of the last "[Code: c; Message: m; RequestId: r]"
// in `text`; false when there is none.
bool ServiceErrorFields(std::string_view text, std::string* code, std::string* request_id) {
  // For "[Code: NoSuchKey; Message: m; RequestId: r1]", open is 0 and msg is 16, so the code is
  // the 9 bytes from offset 7, the length of "[Code: ".
  const size_t open = text.rfind("[Code: ");
  if (open == std::string_view::npos) return false;
  const size_t msg = text.find("; Message: ", open);
  const size_t close = text.rfind(']');
  if (msg == std::string_view::npos || close == std::string_view::npos || close < msg) {
    return false;
  }
  // Searched backwards from the closing bracket, so a message that itself contains "; RequestId: "
  // does not shift the id. The 13 added below is the length of that marker.
  const size_t rid = text.rfind("; RequestId: ", close);
  if (rid == std::string_view::npos || rid < msg) return false;
  *code = std::string(text.substr(open + 7, msg - (open + 7)));
  const size_t rid_start = rid + 13;
  *request_id = std::string(text.substr(rid_start, close - rid_start));
  return true;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.';
}

// Commas, semicolons and brackets do not end a URL: they may stand inside a query, and ending
// there would leave the rest of the query in the output.
bool EndsUrl(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

}  // namespace

std::string ScrubUrls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > pos && IsSchemeChar(text[start - 1])) --start;
    if (start == sep) {  // no scheme in front: not a URL
      // The separator is copied along and pos moves past it; otherwise the next search would find
      // the same one again and the loop would not end.
      out.append(text.substr(pos, sep + 3 - pos));
      pos = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    out.append(text.substr(pos, start - pos));
    out.append(UrlForLog(text.substr(start, end - start)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

FailedObjectLedger::FailedObjectLedger(Options options) : options_(std::move(options)) {}

std::string FailedObjectLedger::FileName(std::string_view id) {
  std::string stem;
  // The id is cut first and then replaced byte for byte, so "job/7" becomes "job_7" and a slash
  // cannot add a path component.
  for (char c : id.substr(0, kMaxFileStem)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    stem.push_back(keep ? c : '_');
  }
  if (stem.empty() || stem == "." || stem == "..") stem = "_";
  return stem + ".jsonl";
}

std::string FailedObjectLedger::Directory() const {
  return (fs::path(options_.data_path) / kDirName).string();
}

std::string FailedObjectLedger::Line(const common::FailedTransfer& f, int64_t unix_millis) {
  // The ordered variant keeps keys in the order they are set here. The dump below uses no
  // indentation and escapes line feeds inside strings, so one record stays one line.
  nlohmann::ordered_json j;
  j["time"] = Rfc3339Millis(unix_millis);
  j["migrationTaskId"] = f.MigTaskInfoId;
  j["transferId"] = f.TaskId;
  if (!f.SrcObjectUrl.empty()) {
    j["srcUrl"] = UrlForLog(f.SrcObjectUrl);
  } else {
    j["srcBucket"] = f.SrcBucketName;
    j["srcObject"] = f.SrcObjectName;
  }
  j["dstBucket"] = f.DstBucketName;
  if (!f.DstPrefix.empty()) j["dstPrefix"] = f.DstPrefix;
  j["dstObject"] = f.DstObjectName;
  j["size"] = f.ObjectSize;
  j["outcome"] = OutcomeText(f.reason);
  if (f.reason == common::FailedTransfer::Reason::kReported) j["retCode"] = f.RetCode;
  const std::string error = ScrubUrls(f.ErrorInfo);
  j["error"] = error;
  std::string code, request_id;
  if (ServiceErrorFields(error, &code, &request_id)) {
    j["serviceCode"] = code;
    j["requestId"] = request_id;
  }
  j["attempts"] = f.Attempts;
  if (!f.ClientIP.empty()) j["worker"] = f.ClientIP;
  if (f.ErrTask) j["invalidLine"] = true;
  // Object names and error texts may hold bytes that are not UTF-8; they
  // are written as U+FFFD rather than failing the line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs from the oldest file down, so that no rename overwrites a file still to be moved. With 4
// backups, ".4" is removed, ".3" becomes ".4", ".2" becomes ".3", ".1" becomes ".2", and the live
// file becomes ".1". With none kept, the live file is simply removed.
Status FailedObjectLedger::Rotate(const std::string& path) {
  std::error_code ec;
  if (options_.backups <= 0) {
    fs::remove(path, ec);
    if (ec) return Status::Error(Sprintf("remove %s: %s", path, ec.message()));
    return Status::OK();
  }
  fs::remove(path + "." + std::to_string(options_.backups), ec);
  for (int i = options_.backups - 1; i >= 1; --i) {
    const std::string from = path + "." + std::to_string(i);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, path + "." + std::to_string(i + 1), ec);
    if (ec) return Status::Error(Sprintf("rotate %s: %s", from, ec.message()));
  }
  fs::rename(path, path + ".1", ec);
  if (ec) return Status::Error(Sprintf("rotate %s: %s", path, ec.message()));
  return Status::OK();
}

Status FailedObjectLedger::Append(const common::FailedTransfer& f) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string line = Line(f, now) + "\n";
  const std::string dir = Directory();
  const std::string path = (fs::path(dir) / FileName(f.MigTaskInfoId)).string();

  MutexLock l(mu_);
  struct stat st {};
  // With a limit of 100, a 90-byte file takes a 10-byte line but is rotated before an 11-byte one.
  // An empty file is not rotated, so a line longer than the limit still gets written, alone in its
  // file.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(line.size()) > options_.max_bytes) {
    if (Status s = Rotate(path); !s.ok()) {
      return Status::Error("failed-object ledger: " + s.message());
    }
  }
  auto open_file = [&path] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  };
  int fd = open_file();
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // The first line, or the directory was removed: make it and try again.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Status::Error(Sprintf("failed-object ledger: create %s: %s", dir, ec.message()));
    fd = open_file();
  }
  if (fd < 0) {
    return Status::Error(Sprintf("failed-object ledger: open %s: %s", path, std::strerror(errno)));
  }
  // A line that cannot be written whole is taken back, so that the file
  // stays a list of whole lines.
  struct stat before {};
  // Taken after the open and under the lock, so it is the length to return to if the write breaks
  // off.
  const bool sized = ::fstat(fd, &before) == 0;
  size_t done = 0;
  Status result;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      // An interrupted write has stored nothing, so the same remainder is tried again; a short
      // write only advances done.
      if (errno == EINTR) continue;
      result = Status::Error(
          Sprintf("failed-object ledger: write %s: %s", path, std::strerror(errno)));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!result.ok() && done > 0 && sized) {
    if (::ftruncate(fd, before.st_size) != 0) {
      result = Status::Error(result.message() + "; a partial line was left behind");
    }
  }
  // A close error is reported only when the write succeeded, so it does not hide an earlier error.
  if (::close(fd) != 0 && result.ok()) {
    result = Status::Error(
        Sprintf("failed-object ledger: close %s: %s", path, std::strerror(errno)));
  }
  return result;
}

}  // namespace fl::agent
