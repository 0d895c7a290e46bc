// ClientMaps: the process-wide cache of source and store clients.
//
// Clients are costly to make (credentials, connection pools) and safe to
// share, so every transfer with the same key fields uses one client. A key
// is made from the fields its client kind lists, in order (MakeKey); a value
// is a client of any kind. Entries are never removed and clients never
// closed.
//
// Threads: every member may be called from any thread at once. The lock is
// held only for the map lookup or store, never while a client is built, so
// two threads that miss the same key together may both build one; the later
// store wins and both callers get a working client.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

class ClientMaps {
 public:
  ClientMaps() = default;
  ClientMaps(const ClientMaps&) = delete;
  ClientMaps& operator=(const ClientMaps&) = delete;

  // The process-wide cache.
  static ClientMaps& Global();

  // A cache key from the given fields, in order. Each field is written with
  // its length in front, so different field lists never share a key (the
  // access key "ab" with secret "c" differs from "a" with "bc").
  static std::string MakeKey(std::initializer_list<std::string_view> fields);

  // The client stored under `key` when it is of kind T; null otherwise.
  template <typename T>
  std::shared_ptr<T> Load(const std::string& key) const {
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
  struct Entry {
    std::type_index kind;
    std::shared_ptr<void> client;
  };
  std::shared_ptr<void> LoadErased(const std::string& key, std::type_index kind) const;
  void StoreErased(const std::string& key, std::type_index kind, std::shared_ptr<void> client);

  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ FL_GUARDED_BY(mu_);
};

}  // namespace fl::mig_worker
