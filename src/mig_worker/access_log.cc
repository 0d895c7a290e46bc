/*
 * Turns one finished transfer into a single line of name=value pairs and writes it to the worker's
 * access log. The writing function measures the elapsed time and hands it to the formatter, which
 * escapes line breaks in the task's texts and in the outcome. No state is kept between calls.
 */
#include "mig_worker/access_log.h"

#include "log/log.h"
#include "mig_worker/transfer_codes.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// The value with its line breaks written as %0A / %0D.
std::string OneLine(const std::string& v) {
  if (v.find_first_of("\r\n") == std::string::npos) return v;
  std::string out;
  // A break grows from one character to three, so the 8 spare bytes cover four breaks; with more,
  // the string reallocates.
  out.reserve(v.size() + 8);
  for (char c : v) {
    if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string AccessLogLine(uint32_t logid, const common::TaskInfo& t, WorkerErrorCodeType code,
                          int64_t cost_ms, const std::string& outcome) {
  return Sprintf(
      "request_id=%s logid=%d taskid=%s task_type=%s status=%s cost_time=%d object_size=%d "
      "src_bucket=%s src_object=%s src_endpoint=%s src_region=%s src_storage_class=%s "
      "dst_bucket=%s dst_object=%s dst_prefix=%s dst_endpoint=%s dst_storage_class=%s "
      "dst_acl=%s strategy=%s encryption_type=%d err_msg=%s",
      OneLine(t.RequestId), logid, OneLine(t.MigTaskInfoId), DataSourceTypeName(t.SrcType),
      WorkerErrorName(code), cost_ms, t.ObjectSize, OneLine(t.SrcBucketName),
      OneLine(t.SrcObjectName), OneLine(t.SrcEndpoint), OneLine(t.SrcRegion),
      OneLine(t.SrcStorageClass), OneLine(t.DstBucketName), OneLine(t.DstObjectName),
      OneLine(t.DstPrefix), OneLine(t.DstEndpoint), OneLine(t.DstStorageClass),
      OneLine(t.DstAcl), StrategyTypeName(t.Strategy), t.EncryptionType, OneLine(outcome));
}

void printAccessLog(uint32_t logid, const common::TaskInfo& task, WorkerErrorCodeType code,
                    std::chrono::steady_clock::time_point start, const std::string& outcome) {
  // The cast drops the fraction: 1999 microseconds are logged as 1 ms.
  int64_t cost_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  // The record is passed as an argument, not as the format, because it may hold percent signs,
  // such as the "%0A" of an escaped break.
  log::WorkerAccessLogger().Info("%s", AccessLogLine(logid, task, code, cost_ms, outcome));
}

}  // namespace fl::mig_worker
