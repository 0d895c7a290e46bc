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
// Threads: a loaded TransferKey is only read; any number of transfer threads
// may decrypt with it at once (each decryption has its own context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/task.h"
#include "utils/status.h"

namespace fl::mig_worker {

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
  Result<std::string> RsaDecrypt(std::string_view cipher) const;

 private:
  TransferKey() = default;
  struct Pkey;
  Pkey* key_ = nullptr;  // EVP_PKEY, owned
  Status status_;
};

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
