// The access record: one line per transfer on the worker's access log
// (WorkerAccessLogger, level Info), written after the transfer's outcome was
// reported. It names the transfer, its outcome and its cost, never a key.
//
// Values are written as they are, unquoted. Only the line breaks a value may
// hold (an object name or an error text) are written as "%0A" and "%0D", so
// every record stays one line for the tools that read the log by lines.
//
// Threads: may be called from any thread; records are whole lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/task.h"
#include "mig_worker/errors.h"

namespace fl::mig_worker {

// The record's text for a transfer that took `cost_ms` milliseconds.
std::string AccessLogLine(uint32_t logid, const common::TaskInfo& task, WorkerErrorCodeType code,
                          int64_t cost_ms, const std::string& outcome);

// Writes the record of the transfer that started at `start`.
void printAccessLog(uint32_t logid, const common::TaskInfo& task, WorkerErrorCodeType code,
                    std::chrono::steady_clock::time_point start, const std::string& outcome);

}  // namespace fl::mig_worker
