#include "mig_worker/client_maps.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <optional>

#include "utils/digest.h"

namespace fl::mig_worker {
namespace {

// The key of this process's cache keys: random, made once, never written
// anywhere. nullopt when the random source failed.
const std::optional<std::string>& ProcessKey() {
  static const std::optional<std::string>* const kKey = [] {
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
        1) {
      return new std::optional<std::string>();
    }
    return new std::optional<std::string>(std::move(key));
  }();
  return *kKey;
}

// A key no other call returns. Its length differs from a MAC's, so it never
// equals a shared key either.
std::string UnsharedKey() {
  static std::atomic<uint64_t> next{0};
  return "unshared:" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

ClientMaps::ClientMaps(Clock* clock, std::chrono::milliseconds idle_expiry)
    : clock_(clock), idle_expiry_(idle_expiry), sweep_interval_(idle_expiry / 5) {
  MutexLock lock(mu_);
  next_sweep_ = clock_->Now() + sweep_interval_;
}

ClientMaps::~ClientMaps() = default;

ClientMaps& ClientMaps::Global() {
  static ClientMaps* const kMaps = new ClientMaps();
  return *kMaps;
}

std::string ClientMaps::MakeKey(std::initializer_list<std::string_view> fields) {
  const std::optional<std::string>& process_key = ProcessKey();
  if (!process_key) return UnsharedKey();
  size_t size = 0;
  for (std::string_view f : fields) size += f.size() + 21;  // digits and ':'
  // Sized once, so no copy of a secret is left behind in a freed buffer;
  // wiped after use.
  std::string message;
  message.reserve(size);
  for (std::string_view f : fields) {
    message += std::to_string(f.size());
    message += ':';
    message += f;
  }
  std::string key = HmacSha256(*process_key, message);
  OPENSSL_cleanse(message.data(), message.size());
  if (key.empty()) return UnsharedKey();
  return key;
}

std::shared_ptr<void> ClientMaps::LoadErased(const std::string& key, std::type_index kind) {
  std::vector<std::shared_ptr<void>> dropped;  // released after the lock
  std::shared_ptr<void> found;
  {
    MutexLock lock(mu_);
    const TimePoint now = clock_->Now();
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.kind == kind) {
      it->second.last_used = now;
      found = it->second.client;
    }
    SweepIfDue(now, &dropped);
  }
  return found;
}

void ClientMaps::StoreErased(const std::string& key, std::type_index kind,
                             std::shared_ptr<void> client) {
  std::vector<std::shared_ptr<void>> dropped;
  {
    MutexLock lock(mu_);
    const TimePoint now = clock_->Now();
    auto [it, added] = entries_.try_emplace(key, Entry{kind, client, now});
    if (!added) {
      dropped.push_back(std::move(it->second.client));
      it->second = Entry{kind, std::move(client), now};
    }
    SweepIfDue(now, &dropped);
  }
}

void ClientMaps::SweepIfDue(TimePoint now, std::vector<std::shared_ptr<void>>* dropped) {
  if (idle_expiry_.count() <= 0) return;
  // A clock set back far would otherwise put the next sweep out of reach.
  if (now < next_sweep_ && next_sweep_ - now <= sweep_interval_) return;
  next_sweep_ = now + sweep_interval_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // use_count 1: only this entry holds the client, no transfer does.
    if (now - it->second.last_used >= idle_expiry_ && it->second.client.use_count() == 1) {
      dropped->push_back(std::move(it->second.client));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ClientMaps::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace fl::mig_worker
