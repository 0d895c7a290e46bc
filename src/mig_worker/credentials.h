// Transfer credentials: the source and destination access keys of a
// transfer arrive as byte strings, encrypted with the worker's RSA public
// key unless EncryptionType is 0. TransferTaskRsaDecrypt turns them into the
// plain-text key fields of the TaskInfo before anything else runs.
//
// The private key (a PKCS#8 RSA key in the first PEM block of
// Worker.RsaPrivateKeyFile) is read once, when the TransferKey is loaded,
// and kept; a key that cannot be read or parsed is remembered as that error
// and every decryption fails with it. No error text or log line carries key
// material or decrypted bytes.
//
// Every transfer of a migration task carries the same cipher texts, so a
// loaded key remembers the plaintexts of the last kDecryptCacheSize
// distinct cipher texts it decrypted and answers repeats without an RSA
// operation (about 0.1 ms each, four per transfer). The plaintexts live
// only in this process's memory, as the clients built from them do.
//
// Threads: a loaded TransferKey may be used by any number of transfer
// threads at once (each decryption has its own context; the cache has its
// own lock, never held during an RSA operation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/task.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

inline constexpr size_t kDecryptCacheSize = 256;

class TransferKey {
 public:
  // Reads `pem_path`. Never fails itself: an unusable file gives a key whose
  // every decryption fails with "private key error!" (no PEM block) or the
  // parse error.
  static std::shared_ptr<const TransferKey> Load(const std::string& pem_path);
  // As Load, from PEM text in memory.
  static std::shared_ptr<const TransferKey> FromPem(std::string_view pem);

  ~TransferKey();
  TransferKey(const TransferKey&) = delete;
  TransferKey& operator=(const TransferKey&) = delete;

  // OK when the key can decrypt; else why not.
  const Status& status() const { return status_; }

  // One RSA PKCS#1 v1.5 decryption. The cipher text must be exactly one
  // block (the modulus length).
  Result<std::string> RsaDecrypt(std::string_view cipher) const FL_EXCLUDES(cache_mu_);

  // RSA operations made so far (cache misses that reached the key).
  uint64_t rsaOperations() const FL_EXCLUDES(cache_mu_);

 private:
  TransferKey() = default;
  Result<std::string> decryptUncached(std::string_view cipher) const;

  struct Pkey;
  Pkey* key_ = nullptr;  // EVP_PKEY, owned
  Status status_;
  mutable Mutex cache_mu_;
  // cipher text -> plaintext; emptied when it reaches kDecryptCacheSize.
  mutable std::unordered_map<std::string, std::string> cache_ FL_GUARDED_BY(cache_mu_);
  mutable uint64_t rsa_operations_ FL_GUARDED_BY(cache_mu_) = 0;
};

// Whether a worker can start with the key file `pem_path`: OK when it holds
// a usable key; else an error naming the file and why (cannot be read, no
// PEM block, not PKCS#8, not RSA). For a PKCS#1 key ("BEGIN RSA PRIVATE KEY")
// the text gives the command that converts it to PKCS#8. Never carries key
// material.
Status CheckTransferKeyFile(const std::string& pem_path);

// The worker's key, loaded by StaticVarInit; nullptr before.
std::shared_ptr<const TransferKey> DefaultTransferKey();
void SetDefaultTransferKey(std::shared_ptr<const TransferKey> key);

// RsaDecrypt with the worker's key ("private key error!" when none is set).
Result<std::string> RsaDecrypt(std::string_view cipher);

// Fills SrcAk, SrcSk, DstAk, DstSk of `task` from the four *Encrypt byte
// strings, in that order: copied unchanged when EncryptionType is 0, else
// decrypted with `key`. On the first failure that field becomes empty, the
// fields before it stay decrypted, those after it are untouched, and the
// error is returned.
Status TransferTaskRsaDecrypt(common::TaskInfo* task, const TransferKey* key);
// With the worker's key.
Status TransferTaskRsaDecrypt(common::TaskInfo* task);

}  // namespace fl::mig_worker
