// Process metrics in the Prometheus text format, served over HTTP when an
// address is configured (Agent.MetricsListen / Worker.MetricsListen; off by
// default). The recording functions below are cheap and always safe to call;
// with serving off they only update counters in memory.
//
// Names follow Prometheus conventions: counters end in _total, sizes in
// _bytes, durations in _seconds. Agent series carry the migration task id
// as the "task" label.
//
// Threads: every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace fl::metrics {

// The address to serve on for a configured value: "" stays "" (off), a bare
// port "9464" becomes "127.0.0.1:9464", "host:port" is kept. Refuses values
// without a usable port (kInvalidArgument).
Result<std::string> ListenAddress(std::string_view configured);

// Starts serving GET /metrics on `listen` (as ListenAddress gives it) for
// the rest of the process. "" does nothing. A second call with the same
// address does nothing; with another address it fails. Fails when the
// address cannot be bound.
Status Serve(const std::string& listen);

// The address actually bound ("127.0.0.1:41234" for port 0), "" when not
// serving.
std::string ServingAddress();

// Everything recorded so far, in the text exposition format.
std::string Exposition();

// ---- agent ----
void TransferQueued(const std::string& task);
void TransferLeased(const std::string& task);
void TransferRequeued(const std::string& task);
// Finished in the task manager: succeeded, or failed for good.
void TransferRetired(const std::string& task, bool failed);
// A transfer refused by the quota check; `reason` is the check's text.
void QuotaRefused(std::string_view reason);
// Counted by the progress pass (in line order): finished or failed.
void TransferCounted(const std::string& task, bool failed);
// One transfer read from an object-list slice of `task` into its buffer.
// Over the job's life this is the number of its objects listed so far:
// beside the counted series it gives the job's percentage done.
void TransferListed(const std::string& task);
// Transfers handed to the task manager by the dispatch.
void TransfersDispatched(const std::string& task, int64_t n);
void CheckpointOffset(const std::string& task, int64_t offset);
// Removes every series of migration task `task` (it has left the agent's
// listing), so that finished jobs do not pile up series. A later event of
// the task starts its series again from zero.
void ForgetTask(const std::string& task);
// One control-plane call ("initialization", "listTask", "update", "quit")
// and its outcome ("ok", "status_<code>", "http_<status>", "error").
void ControlPlaneCall(std::string_view call, std::string_view outcome);

// ---- worker ----
void RunningTransfersAdd(int64_t delta);
void BudgetBytes(int64_t in_use, int64_t total);
void BytesCopied(int64_t n);
// A finished transfer by its outcome code, labelled with the code's printed
// name ("TAV_OK", "GET_OBJECT_ERROR"; a code without one by its number).
void ObjectDone(int32_t code);
void PartRetried();
// One request's duration: `peer` "source" or "destination".
void RequestSeconds(std::string_view peer, double seconds);
void RequestSeconds(std::string_view peer, std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to);
// An RPC call to the task server that failed ("getTask", "completeTask",
// "renewTask").
void RpcError(std::string_view call);

}  // namespace fl::metrics
