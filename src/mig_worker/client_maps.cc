#include "mig_worker/client_maps.h"

namespace fl::mig_worker {

ClientMaps& ClientMaps::Global() {
  static ClientMaps* const kMaps = new ClientMaps();
  return *kMaps;
}

std::string ClientMaps::MakeKey(std::initializer_list<std::string_view> fields) {
  std::string key;
  for (std::string_view f : fields) {
    key += std::to_string(f.size());
    key += ':';
    key += f;
  }
  return key;
}

std::shared_ptr<void> ClientMaps::LoadErased(const std::string& key, std::type_index kind) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.kind != kind) return nullptr;
  return it->second.client;
}

void ClientMaps::StoreErased(const std::string& key, std::type_index kind,
                             std::shared_ptr<void> client) {
  MutexLock lock(mu_);
  entries_.insert_or_assign(key, Entry{kind, std::move(client)});
}

size_t ClientMaps::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace fl::mig_worker
