// ClientMaps: the process-wide cache of source and store clients.
//
// Clients are costly to make (credentials, connection pools) and safe to
// share, so every transfer with the same key fields uses one client. A key
// is made from the fields its client kind lists, in order (MakeKey); a value
// is a client of any kind.
//
// Keys hold no credential in clear: a key is a keyed hash (HMAC-SHA256 with
// a random key made once per process) of the fields, so a memory dump or a
// debugger shows no secret key in the cache.
//
// Expiry. An entry that nobody has looked up for the idle expiry (5 minutes
// in the process-wide cache) and whose client no transfer holds any more is
// dropped, and its client closed with it. A client still held by a transfer
// stays in the cache, so the transfers that share it keep sharing one
// connection pool. The sweep runs on access, at most once per fifth of the
// expiry, so a lookup stays a map lookup; clients are destroyed outside the
// lock.
//
// Threads: every member may be called from any thread at once. The lock is
// held only for the map lookup, store or sweep, never while a client is
// built or closed, so two threads that miss the same key together may both
// build one; the later store wins and both callers get a working client.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

class ClientMaps {
 public:
  // How long an entry stays unused before the cache drops it.
  static constexpr std::chrono::milliseconds kIdleExpiry = std::chrono::minutes(5);

  // A cache whose expiry reads `clock` (not owned; it must outlive the
  // cache). `idle_expiry` at or below 0 keeps entries for ever.
  explicit ClientMaps(Clock* clock = SystemClock(),
                      std::chrono::milliseconds idle_expiry = kIdleExpiry);
  ClientMaps(const ClientMaps&) = delete;
  ClientMaps& operator=(const ClientMaps&) = delete;
  ~ClientMaps();

  // The process-wide cache (system clock, kIdleExpiry). Never destroyed.
  static ClientMaps& Global();

  // A cache key from the given fields, in order: HMAC-SHA256 under this
  // process's random key over the fields, each written with its length in
  // front, so different field lists never share a key (the access key "ab"
  // with secret "c" differs from "a" with "bc"). The same fields give the
  // same key for the life of the process. Should the crypto library fail,
  // the key is one that matches no other, so nothing is shared by mistake.
  static std::string MakeKey(std::initializer_list<std::string_view> fields);

  // The client stored under `key` when it is of kind T; null otherwise. A
  // hit counts as a use of the entry.
  template <typename T>
  std::shared_ptr<T> Load(const std::string& key) {
    std::shared_ptr<void> v = LoadErased(key, std::type_index(typeid(T)));
    return std::static_pointer_cast<T>(v);
  }

  // Stores `client` under `key`, replacing any entry (of any kind).
  template <typename T>
  void Store(const std::string& key, std::shared_ptr<T> client) {
    StoreErased(key, std::type_index(typeid(T)), std::move(client));
  }

  // The cached client of kind T under `key`; on a miss (or an entry of
  // another kind), build() -> Result<std::shared_ptr<T>> is called without
  // the lock held and its client stored. A build error is returned as it is
  // and nothing is stored.
  template <typename T, typename Build>
  Result<std::shared_ptr<T>> GetOrBuild(const std::string& key, Build&& build) {
    if (std::shared_ptr<T> hit = Load<T>(key)) return hit;
    Result<std::shared_ptr<T>> made = std::forward<Build>(build)();
    if (!made.ok()) return made;
    Store<T>(key, *made);
    return made;
  }

  // Entries held now.
  size_t size() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Entry {
    std::type_index kind;
    std::shared_ptr<void> client;
    TimePoint last_used;
  };
  std::shared_ptr<void> LoadErased(const std::string& key, std::type_index kind);
  void StoreErased(const std::string& key, std::type_index kind, std::shared_ptr<void> client);
  // Moves the clients of expired entries to `dropped` when a sweep is due.
  void SweepIfDue(TimePoint now, std::vector<std::shared_ptr<void>>* dropped) FL_REQUIRES(mu_);

  Clock* const clock_;
  const std::chrono::milliseconds idle_expiry_;
  const std::chrono::milliseconds sweep_interval_;

  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ FL_GUARDED_BY(mu_);
  TimePoint next_sweep_ FL_GUARDED_BY(mu_);
};

}  // namespace fl::mig_worker
