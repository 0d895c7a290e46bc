#include "mig_worker/process_globals.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "log/log.h"
#include "mig_worker/credentials.h"
#include "mig_worker/source_read_limit.h"

namespace fl::mig_worker {
namespace {

// Nothing deletes these objects, so no destructor can run at exit while a thread still uses one.
FlowControl* g_flow_control = nullptr;
ConcurrencySlots* g_max_concurrency = nullptr;
std::shared_ptr<BufferPool>* g_part_buffers = nullptr;
std::shared_ptr<ThreadPool>* g_part_runners = nullptr;
qmx::http::Client* g_http_client = nullptr;
std::string* g_client_local_ip = nullptr;

}  // namespace

int64_t MultiMaxConcurrency = 0;
int64_t MaxRetry = 0;
int64_t BlockSize = 0;

// A capacity below 1 is raised to 1; with 0, Acquire would wait forever.
ConcurrencySlots::ConcurrencySlots(int64_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void ConcurrencySlots::Acquire() {
  std::unique_lock<std::mutex> l(mu_);
  // The condition is tested again after each wake-up, since TryAcquire or another caller may have
  // taken the freed slot first.
  cv_.wait(l, [this] { return used_ < capacity_; });
  ++used_;
}

bool ConcurrencySlots::TryAcquire() {
  std::lock_guard<std::mutex> l(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void ConcurrencySlots::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Going below zero would let more than capacity_ holders in later.
    if (used_ == 0) return;
    --used_;
  }
  // One release frees one slot, so waking one waiter is enough. The lock is already dropped, so
  // that waiter need not block on it again.
  cv_.notify_one();
}

int64_t ConcurrencySlots::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return used_;
}

FlowControl* DefaultFlowControl() { return g_flow_control; }

ConcurrencySlots* MaxConcurrencyCh() { return g_max_concurrency; }

// Null also after StaticVarInit if the pool could not be created, so callers must check. The
// returned copy shares ownership.
std::shared_ptr<BufferPool> PartBufferPool() {
  return g_part_buffers ? *g_part_buffers : nullptr;
}

std::shared_ptr<ThreadPool> PartRunnerPool() { return g_part_runners ? *g_part_runners : nullptr; }

// Example: blocks of 8 bytes, 4 transfers of 5 parts and a budget of 100 give 20 blocks, lowered
// to 13 (100 / 8 rounded up), so 104 bytes.
uint64_t PartBufferCapacity(int64_t block_size, int64_t max_concurrency,
                            int64_t multi_max_concurrency, int64_t budget_bytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (block_size <= 0) return 0;
  const uint64_t block = static_cast<uint64_t>(block_size);
  uint64_t blocks = static_cast<uint64_t>(std::max<int64_t>(max_concurrency, 1));
  const uint64_t parts = static_cast<uint64_t>(std::max<int64_t>(multi_max_concurrency, 1));
  // Dividing first detects an overflow before the multiplication could wrap.
  blocks = blocks > kMax / parts ? kMax : blocks * parts;
  if (budget_bytes > 0) {
    // Whole blocks covering the budget: claims are made in bytes, blocks
    // are handed out whole.
    const uint64_t budget = static_cast<uint64_t>(budget_bytes);
    blocks = std::min(blocks, std::max<uint64_t>(budget / block + (budget % block != 0), 1));
  }
  // On overflow the result is the largest multiple of the block size that fits, so it still counts
  // whole blocks.
  return blocks > kMax / block ? (kMax / block) * block : blocks * block;
}

qmx::http::Client* HttpClient() { return g_http_client; }

qmx::http::ClientOptions PlainClientOptions(int32_t connect_timeout_ms) {
  qmx::http::ClientOptions o;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.reuse_connections = false;
  // A limit on the whole exchange would cut off a large object that is still arriving steadily.
  o.overall_timeout = std::chrono::milliseconds(0);
  o.limits.connect_timeout = std::chrono::milliseconds(std::max<int32_t>(connect_timeout_ms, 0));
  // A source may take its time to answer; only a transfer that moves no
  // byte for the stall limit fails.
  o.limits.response_header_timeout = std::chrono::milliseconds(0);
  return o;
}

const std::string& ClientLocalIP() {
  static const std::string kUnset = "0.0.0.0";
  return g_client_local_ip ? *g_client_local_ip : kUnset;
}

Result<std::string> ExternalIP() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Status::Error(std::string("list network interfaces: ") + std::strerror(errno));
  }
  std::string found;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list interfaces without an address, so the pointer is tested before its
    // family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    uint32_t host = ntohl(sin->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;  // a loopback address on another interface
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) continue;
    found = buf;
    break;
  }
  // The text was copied into found, so the list can go. The loop leaves only by break or at its
  // end, so every path frees it.
  freeifaddrs(list);
  if (found.empty()) return Status::Error("connected to the network?");
  return found;
}

void StaticVarInit(const Configure& cfg) {
  // The semaphore pointer doubles as the mark that initialisation has run. The test takes no lock,
  // so it guards against repeated calls, not concurrent ones.
  if (g_max_concurrency != nullptr) return;
  g_flow_control = new FlowControl(
      cfg.Worker.MaxBandWidth,
      MaxMultiSize(cfg.Migration.BlockSize, cfg.Migration.MultiMaxConcurrency));
  g_max_concurrency = new ConcurrencySlots(cfg.Worker.MaxConcurrency);
  SetDefaultSourceReadLimit(std::make_unique<SourceReadLimit>(cfg.Worker.SourceReadLimit));
  MultiMaxConcurrency = cfg.Migration.MultiMaxConcurrency;
  MaxRetry = cfg.Worker.MaxRetry;
  BlockSize = cfg.Migration.BlockSize;
  // The plain HTTP client of the URL, Kodo and KS3 sources.
  g_http_client = new qmx::http::Client(PlainClientOptions(cfg.Http.ConnectTimeout));
  // Validation refuses a BlockSize below 1, so the pool can be made; should
  // that ever fail, tasks fall back to pools of their own.
  Result<std::unique_ptr<BufferPool>> pool = BufferPool::Create(
      static_cast<size_t>(std::max<int64_t>(cfg.Migration.BlockSize, 1)),
      PartBufferCapacity(cfg.Migration.BlockSize, cfg.Worker.MaxConcurrency,
                         cfg.Migration.MultiMaxConcurrency, cfg.Worker.MaxBandWidth));
  g_part_buffers = new std::shared_ptr<BufferPool>(
      pool.ok() ? std::shared_ptr<BufferPool>(std::move(*pool)) : nullptr);
  // Each running transfer's pass runs on its own thread and at most
  // MultiMaxConcurrency - 1 of these.
  const int64_t helpers = std::max<int64_t>(cfg.Migration.MultiMaxConcurrency, 1) - 1;
  const int64_t transfers = std::max<int64_t>(cfg.Worker.MaxConcurrency, 1);
  // With 10 transfers of 5 parts this gives 4 x 10 = 40 threads; with 1 part per transfer it gives
  // none. The division guards the product against overflow, and the count is capped at the int32_t
  // maximum.
  const size_t runners = helpers > std::numeric_limits<int64_t>::max() / transfers
                             ? static_cast<size_t>(std::numeric_limits<int32_t>::max())
                             : static_cast<size_t>(std::min<int64_t>(
                                   helpers * transfers, std::numeric_limits<int32_t>::max()));
  g_part_runners = new std::shared_ptr<ThreadPool>(
      std::make_shared<ThreadPool>(runners, StartThread, [](const Status& st) {
        log::WorkerLogger().Warn("part runner not started: %s", st).IgnoreError();
      }));
  SetDefaultTransferKey(TransferKey::Load(cfg.Worker.RsaPrivateKeyFile));
  Result<std::string> ip = ExternalIP();
  // Finding no address does not stop start-up; the placeholder is stored instead.
  g_client_local_ip = new std::string(ip.ok() ? *ip : "0.0.0.0");
}

}  // namespace fl::mig_worker
