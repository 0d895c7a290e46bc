#include "mig_worker/process_globals.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fl::mig_worker {
namespace {

ConcurrencySlots* g_max_concurrency = nullptr;
qmx::http::Client* g_http_client = nullptr;
std::string* g_client_local_ip = nullptr;

}  // namespace

int64_t MultiMaxConcurrency = 0;
int64_t MaxRetry = 0;
int64_t BlockSize = 0;

ConcurrencySlots::ConcurrencySlots(int64_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void ConcurrencySlots::Acquire() {
  std::unique_lock<std::mutex> l(mu_);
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
    if (used_ == 0) return;
    --used_;
  }
  cv_.notify_one();
}

int64_t ConcurrencySlots::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return used_;
}

ConcurrencySlots* MaxConcurrencyCh() { return g_max_concurrency; }

qmx::http::Client* HttpClient() { return g_http_client; }

qmx::http::ClientOptions PlainClientOptions(int32_t connect_timeout_ms) {
  qmx::http::ClientOptions o;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.reuse_connections = false;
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
  freeifaddrs(list);
  if (found.empty()) return Status::Error("are you connected to the network?");
  return found;
}

void StaticVarInit(const Configure& cfg) {
  if (g_max_concurrency != nullptr) return;
  // The byte budget (DefaultFlowControl) is built here, first, once the
  // worker's bandwidth budget exists in this module.
  g_max_concurrency = new ConcurrencySlots(cfg.Worker.MaxConcurrency);
  MultiMaxConcurrency = cfg.Migration.MultiMaxConcurrency;
  MaxRetry = cfg.Worker.MaxRetry;
  BlockSize = cfg.Migration.BlockSize;
  // The plain HTTP client of the URL, Kodo and KS3 sources.
  g_http_client = new qmx::http::Client(PlainClientOptions(cfg.Http.ConnectTimeout));
  Result<std::string> ip = ExternalIP();
  g_client_local_ip = new std::string(ip.ok() ? *ip : "0.0.0.0");
}

}  // namespace fl::mig_worker
