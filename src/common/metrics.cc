/*
 * Keeps the process's Prometheus series in one registry and records agent and worker events into
 * them. The recording functions reach it through M(), which builds it on first use, so counting
 * works whether or not Serve has opened an HTTP endpoint. Series labelled by task are recorded
 * under task_series_mu, and ForgetTask removes them under the same lock. The remaining series are
 * never removed, which is why they can be updated without that lock and, in places, cached for
 * good. Serve and Exposition are two ways of reading the same registry.
 */
#include "common/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "common/transfer_codes.h"
#include "utils/strformat.h"

namespace fl::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Members are initialized in declaration order, so registry has to stay first: the families below
// register in it. The registry owns the families, and the references here are valid as long as it
// lives.
struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  Family<Counter>& queued = BuildCounter()
                                .Name("ferrolane_agent_transfers_queued_total")
                                .Help("Transfers added to the task manager's queue")
                                .Register(*registry);
  Family<Counter>& leased = BuildCounter()
                                .Name("ferrolane_agent_transfers_leased_total")
                                .Help("Transfers handed out to workers")
                                .Register(*registry);
  Family<Counter>& requeued = BuildCounter()
                                  .Name("ferrolane_agent_transfers_requeued_total")
                                  .Help("Transfers put back in the queue after a failure or an "
                                        "expired lease")
                                  .Register(*registry);
  Family<Counter>& retired = BuildCounter()
                                 .Name("ferrolane_agent_transfers_retired_total")
                                 .Help("Transfers finished in the task manager, by outcome")
                                 .Register(*registry);
  Family<Counter>& quota = BuildCounter()
                               .Name("ferrolane_agent_quota_refusals_total")
                               .Help("Transfers refused by the quota check, by reason")
                               .Register(*registry);
  Family<Counter>& listed = BuildCounter()
                                .Name("ferrolane_agent_transfers_listed_total")
                                .Help("Transfers read from the job's object-list slices")
                                .Register(*registry);
  Family<Counter>& dispatched = BuildCounter()
                                    .Name("ferrolane_agent_transfers_dispatched_total")
                                    .Help("Transfers moved from object lists to the task manager")
                                    .Register(*registry);
  Family<Counter>& counted = BuildCounter()
                                 .Name("ferrolane_agent_transfers_counted_total")
                                 .Help("Transfers counted by the progress report, by outcome")
                                 .Register(*registry);
  Family<Gauge>& offset = BuildGauge()
                              .Name("ferrolane_agent_checkpoint_offset_bytes")
                              .Help("Checkpoint: byte offset in the current object-list slice")
                              .Register(*registry);
  Family<Counter>& calls = BuildCounter()
                               .Name("ferrolane_agent_control_plane_calls_total")
                               .Help("Control-plane calls, by call and outcome")
                               .Register(*registry);

  // Adding the empty label set creates the one series at once, so it is exported as 0 before the
  // first event. A labelled family has no series until its first Add.
  Gauge& running = BuildGauge()
                       .Name("ferrolane_worker_running_transfers")
                       .Help("Transfers the worker runs now")
                       .Register(*registry)
                       .Add({});
  Family<Gauge>& budget = BuildGauge()
                              .Name("ferrolane_worker_budget_bytes")
                              .Help("The worker's byte budget: claimed now and in all")
                              .Register(*registry);
  Gauge& budget_in_use = budget.Add({{"state", "in_use"}});
  Gauge& budget_total = budget.Add({{"state", "total"}});
  Counter& copied = BuildCounter()
                        .Name("ferrolane_worker_copied_bytes_total")
                        .Help("Bytes of objects the worker copied successfully")
                        .Register(*registry)
                        .Add({});
  Family<Counter>& objects = BuildCounter()
                                 .Name("ferrolane_worker_objects_total")
                                 .Help("Transfers the worker finished, by outcome code")
                                 .Register(*registry);
  Counter& part_retries = BuildCounter()
                              .Name("ferrolane_worker_part_retries_total")
                              .Help("Multipart parts sent again after a failure")
                              .Register(*registry)
                              .Add({});
  Family<Histogram>& latency = BuildHistogram()
                                   .Name("ferrolane_worker_request_duration_seconds")
                                   .Help("Duration of requests to the source and the destination")
                                   .Register(*registry);
  Family<Counter>& rpc_errors = BuildCounter()
                                    .Name("ferrolane_worker_rpc_errors_total")
                                    .Help("Failed calls to the task server, by call")
                                    .Register(*registry);

  // Per-task series are recorded and removed under this lock:
  // prometheus-cpp frees a removed series at once, so no recording may hold
  // a reference to it then. (A reader-writer lock would let a steady stream
  // of recordings starve a removal.)
  std::mutex task_series_mu;

  // The series a per-transfer counter used last (guarded by
  // task_series_mu). Transfers come job after job, so one job's series is
  // asked for many times in a row; keeping it saves building and hashing
  // its labels per transfer. ForgetTask drops them with the series.
  struct LastSeries {
    // Task whose series counter points to; it means nothing while counter is null.
    std::string task;
    Counter* counter = nullptr;
  };
  // TaskSeries compares the task alone, not the family or the outcome, so a slot may serve just
  // one family and one outcome. Sharing a slot between outcomes would count failures on the
  // success series.
  LastSeries last_queued, last_leased, last_requeued;
  LastSeries last_retired[2], last_counted[2];  // by outcome: [0] good, [1] failed

  std::mutex serve_mu;
  // Null until a Serve call succeeds, and then kept; this is what marks the endpoint as open.
  std::unique_ptr<prometheus::Exposer> exposer;  // guarded by serve_mu
  std::string requested;                         // guarded by serve_mu
  std::string serving;                           // guarded by serve_mu
};

// Initialization of the local static is thread-safe, so any thread may make the first call. The
// object is never deleted, so a thread still recording during exit does not meet a destroyed
// mutex.
Metrics& M() {
  static Metrics* m = new Metrics();  // lives as long as the process
  return *m;
}

// The label of a result code: its printed name, or its number when it has
// none (an empty label value would read as no label at all).
std::string CodeLabel(int32_t code) {
  std::string name = common::WorkerErrorName(code);
  return name.empty() ? std::to_string(code) : name;
}

// Upper bounds in seconds, in the ascending order a histogram needs. A request of 0.03 s falls in
// the 0.05 bucket, and one longer than 60 s is counted only in the implicit infinite bucket.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return kBuckets;
}

}  // namespace

Result<std::string> ListenAddress(std::string_view configured) {
  if (configured.empty()) return std::string();
  std::string_view host = "127.0.0.1";
  std::string_view port = configured;
  // Splitting at the last colon keeps the colons of a bracketed IPv6 host: "[::1]:9090" gives host
  // "[::1]" and port "9090".
  if (size_t colon = configured.rfind(':'); colon != std::string_view::npos) {
    host = configured.substr(0, colon);
    port = configured.substr(colon + 1);
  }
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text: for "80x" parsing stops at the x. from_chars accepts a
  // minus sign, so negative values need their own test, and a number too big for int is reported
  // through ec. Port 0 passes and lets the system choose. An empty host, as in ":9090", is
  // refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535 || host.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("metrics listen address %q is not host:port or a port",
                                 std::string(configured)));
  }
  return std::string(host) + ":" + std::string(port);
}

// Opens the endpoint at most once per process. The lock is held for the whole call, so two
// concurrent callers cannot both bind.
Status Serve(const std::string& listen) {
  if (listen.empty()) return Status::OK();
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.serve_mu);
  if (m.exposer) {
    // Repeating the call is harmless with either the address first asked for or the one actually
    // bound. Another address is an error and leaves the running endpoint as it is.
    if (listen == m.requested || listen == m.serving) return Status::OK();
    return Status::Error(ErrorCode::kInvalidArgument,
                         "metrics are already served on " + m.serving);
  }
  // The Exposer constructor throws when it cannot bind, for instance when the port is taken; the
  // caller gets that as a kUnavailable status.
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(listen, 2);
    // The exposer holds the registry weakly; the shared_ptr in Metrics is what keeps it alive for
    // scrapes.
    exposer->RegisterCollectable(m.registry);
    std::vector<int> ports = exposer->GetListeningPorts();
    std::string host = listen.substr(0, listen.rfind(':'));
    // The bound port replaces the requested one, so that ServingAddress tells the real port after
    // a request for port 0. Without a reported port the requested text is used.
    m.serving = ports.empty() ? listen : host + ":" + std::to_string(ports.front());
    m.requested = listen;
    // Stored last: if a step above throws, m.exposer is still null, the local exposer is
    // destroyed, and a later Serve can try again.
    m.exposer = std::move(exposer);
  } catch (const std::exception& e) {
    return Status::Error(ErrorCode::kUnavailable,
                         Sprintf("cannot serve metrics on %s: %s", listen, e.what()));
  }
  return Status::OK();
}

// Returns a copy made under the lock; it is empty until Serve has succeeded.
std::string ServingAddress() {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.serve_mu);
  return m.serving;
}

// Renders the current values in the Prometheus text format without needing an open endpoint.
std::string Exposition() {
  return prometheus::TextSerializer().Serialize(M().registry->Collect());
}

namespace {

// The series of `family` for `task` (and `outcome` when not null), through
// the family's last-used entry `last`. Under task_series_mu.
Counter& TaskSeries(Metrics::LastSeries& last, Family<Counter>& family, const std::string& task,
                    const char* outcome) {
  // The null test matters for an empty task name, which would otherwise match the empty task of an
  // unused slot.
  if (last.counter != nullptr && last.task == task) return *last.counter;
  prometheus::Labels labels{{"task", task}};
  if (outcome != nullptr) labels.emplace("outcome", outcome);
  // Add returns the existing series when the labels are already known, so a task that comes back
  // after another one took the slot goes on from its old count.
  last.counter = &family.Add(labels);
  last.task = task;
  return *last.counter;
}

}  // namespace

void TransferQueued(const std::string& task) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.task_series_mu);
  // The lock covers the increment as well as the lookup, because ForgetTask could free the counter
  // between the two.
  TaskSeries(m.last_queued, m.queued, task, nullptr).Increment();
}
void TransferLeased(const std::string& task) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.task_series_mu);
  TaskSeries(m.last_leased, m.leased, task, nullptr).Increment();
}
void TransferRequeued(const std::string& task) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.task_series_mu);
  TaskSeries(m.last_requeued, m.requeued, task, nullptr).Increment();
}
void TransferRetired(const std::string& task, bool failed) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.task_series_mu);
  // ForgetTask rebuilds these labels to find the series, so the outcome words must be the same
  // there. Retired transfers use "succeeded" where counted ones use "finished".
  TaskSeries(m.last_retired[failed ? 1 : 0], m.retired, task, failed ? "failed" : "succeeded")
      .Increment();
}
// Each distinct reason adds a series that stays for the life of the process, so reasons should
// come from a small fixed set and not carry task names or sizes.
void QuotaRefused(std::string_view reason) {
  M().quota.Add({{"reason", std::string(reason)}}).Increment();
}
void TransferCounted(const std::string& task, bool failed) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.task_series_mu);
  TaskSeries(m.last_counted[failed ? 1 : 0], m.counted, task, failed ? "failed" : "finished")
      .Increment();
}
// Looks its series up on each call instead of keeping a last-used slot, so ForgetTask has no slot
// to clear for it.
void TransferListed(const std::string& task) {
  std::lock_guard<std::mutex> lock(M().task_series_mu);
  M().listed.Add({{"task", task}}).Increment();
}
void TransfersDispatched(const std::string& task, int64_t n) {
  // Returning before Add means an empty batch does not create a series for the task.
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(M().task_series_mu);
  M().dispatched.Add({{"task", task}}).Increment(static_cast<double>(n));
}
// A gauge, so the new offset replaces the old one and may be smaller, as when the next slice
// begins.
void CheckpointOffset(const std::string& task, int64_t offset) {
  std::lock_guard<std::mutex> lock(M().task_series_mu);
  M().offset.Add({{"task", task}}).Set(static_cast<double>(offset));
}
// Removes the task's series from the registry. A recording for the same task after this creates a
// new series that starts from zero, so call it once the task's last event has been recorded.
void ForgetTask(const std::string& task) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.task_series_mu);
  auto drop = [](auto& family, const prometheus::Labels& labels) {
    // Remove needs the series' address, and Add returns it for labels that exist. The Has test
    // keeps Add from creating a series just to remove it.
    if (family.Has(labels)) family.Remove(&family.Add(labels));
  };
  const prometheus::Labels only = {{"task", task}};
  drop(m.queued, only);
  drop(m.leased, only);
  drop(m.requeued, only);
  drop(m.listed, only);
  drop(m.dispatched, only);
  drop(m.offset, only);
  // Labels must match in full, so a series with an outcome is not found by its task alone and each
  // outcome is dropped separately.
  for (const char* outcome : {"succeeded", "failed"}) {
    drop(m.retired, {{"task", task}, {"outcome", outcome}});
  }
  for (const char* outcome : {"finished", "failed"}) {
    drop(m.counted, {{"task", task}, {"outcome", outcome}});
  }
  // A slot left pointing at a removed series would make the next recording for that task write to
  // freed memory. Slots of other tasks are cleared too, which costs them one lookup at their next
  // transfer.
  for (Metrics::LastSeries* last :
       {&m.last_queued, &m.last_leased, &m.last_requeued, &m.last_retired[0], &m.last_retired[1],
        &m.last_counted[0], &m.last_counted[1]}) {
    *last = Metrics::LastSeries{};
  }
}
void ControlPlaneCall(std::string_view call, std::string_view outcome) {
  M().calls.Add({{"call", std::string(call)}, {"outcome", std::string(outcome)}}).Increment();
}

void RunningTransfersAdd(int64_t delta) { M().running.Increment(static_cast<double>(delta)); }
// The two gauges are set one after the other, so a scrape in between can show the new in_use with
// the old total.
void BudgetBytes(int64_t in_use, int64_t total) {
  M().budget_in_use.Set(static_cast<double>(in_use));
  M().budget_total.Set(static_cast<double>(total));
}
void BytesCopied(int64_t n) {
  if (n > 0) M().copied.Increment(static_cast<double>(n));
}
void ObjectDone(int32_t code) {
  // Worker series are never removed, so the series of the usual codes are
  // looked up once and kept.
  static constexpr int32_t kKept = 32;
  // Starts as all null pointers; an entry is filled when its code is first seen.
  static std::array<std::atomic<Counter*>, kKept> kept{};
  // The range test also keeps negative codes from indexing the array. Codes outside 0 to 31 take
  // the slower path at the end, with a lookup each time.
  if (code >= 0 && code < kKept) {
    Counter* c = kept[static_cast<size_t>(code)].load(std::memory_order_acquire);
    if (c == nullptr) {
      // Two threads may both find null here. Add gives both the same counter, so the second store
      // writes the same pointer and no count is lost.
      c = &M().objects.Add({{"code", CodeLabel(code)}});
      // Release pairs with the acquire load above: a thread that sees the pointer also sees the
      // counter fully built.
      kept[static_cast<size_t>(code)].store(c, std::memory_order_release);
    }
    c->Increment();
    return;
  }
  M().objects.Add({{"code", CodeLabel(code)}}).Increment();
}
void PartRetried() { M().part_retries.Increment(); }
void RequestSeconds(std::string_view peer, double seconds) {
  // Two peers on every request: their series are looked up once.
  if (peer == "source") {
    // The reference can be kept because worker series are never removed. The buckets take effect
    // when the series is created.
    static Histogram& source = M().latency.Add({{"peer", "source"}}, LatencyBuckets());
    source.Observe(seconds);
  } else if (peer == "destination") {
    static Histogram& destination = M().latency.Add({{"peer", "destination"}}, LatencyBuckets());
    destination.Observe(seconds);
  } else {
    M().latency.Add({{"peer", std::string(peer)}}, LatencyBuckets()).Observe(seconds);
  }
}
// Converts the clock's ticks to fractional seconds, the unit of the buckets: 250 ms is observed as
// 0.25.
void RequestSeconds(std::string_view peer, std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
  RequestSeconds(peer, std::chrono::duration<double>(to - from).count());
}
void RpcError(std::string_view call) {
  M().rpc_errors.Add({{"call", std::string(call)}}).Increment();
}

}  // namespace fl::metrics
