#include "mig_worker/client_maps.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>

namespace fl::mig_worker {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// An HMAC-SHA256 context keyed with 32 random bytes made once per process
// and never written anywhere; each key is made on a copy of it, so the key
// schedule runs once. Null when the random source or the crypto library
// failed.
const EVP_MAC_CTX* KeyedMac() {
  static EVP_MAC_CTX* const kMac = []() -> EVP_MAC_CTX* {
    unsigned char secret[32];
    if (RAND_bytes(secret, sizeof(secret)) != 1) return nullptr;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx.get(), secret, sizeof(secret), params) == 1;
    OPENSSL_cleanse(secret, sizeof(secret));
    return ok ? ctx.release() : nullptr;
  }();
  return kMac;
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
  const EVP_MAC_CTX* keyed = KeyedMac();
  if (keyed == nullptr) return UnsharedKey();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(keyed));
  if (ctx == nullptr) return UnsharedKey();
  // The fields go into the MAC one by one, so no copy of a secret is made.
  auto add = [&](std::string_view bytes) {
    return EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1;
  };
  for (std::string_view f : fields) {
    const std::string length = std::to_string(f.size()) + ':';
    if (!add(length) || !add(f)) return UnsharedKey();
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  if (EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof(mac)) != 1) return UnsharedKey();
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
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
