#include "mig_worker/credentials.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr char kNoPemBlock[] = "private key error!";

// The oldest queued OpenSSL error of this thread as text, clearing the queue.
std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Sprintf("%s: %s", what, buf);
}

std::shared_ptr<const TransferKey>& DefaultKeySlot() {
  static auto* slot = new std::shared_ptr<const TransferKey>();
  return *slot;
}

std::atomic<bool>& DefaultKeySet() {
  static std::atomic<bool> set{false};
  return set;
}

}  // namespace

struct TransferKey::Pkey {
  EVP_PKEY* pkey = nullptr;
};

TransferKey::~TransferKey() {
  {
    MutexLock l(cache_mu_);
    for (auto& [c, p] : cache_) OPENSSL_cleanse(p.data(), p.size());
  }
  if (key_ != nullptr) {
    EVP_PKEY_free(key_->pkey);
    delete key_;
  }
}

std::shared_ptr<const TransferKey> TransferKey::Load(const std::string& pem_path) {
  std::ifstream in(pem_path, std::ios::binary);
  if (!in) {
    std::shared_ptr<TransferKey> k(new TransferKey());
    k->status_ = Status::Error(kNoPemBlock);
    return k;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return FromPem(text.str());
}

std::shared_ptr<const TransferKey> TransferKey::FromPem(std::string_view pem) {
  std::shared_ptr<TransferKey> k(new TransferKey());
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    k->status_ = Status::Error(OpenSslError("read private key"));
    return k;
  }
  // The first PEM block, whatever its label; its body must be PKCS#8.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  int got = PEM_read_bio(bio, &name, &header, &der, &der_len);
  BIO_free(bio);
  if (got != 1) {
    ERR_clear_error();
    k->status_ = Status::Error(kNoPemBlock);
    return k;
  }
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len);
  EVP_PKEY* pkey = nullptr;
  if (info == nullptr || p != der + der_len) {
    k->status_ = Status::Error(OpenSslError("parse PKCS#8 private key"));
  } else if ((pkey = EVP_PKCS82PKEY(info)) == nullptr) {
    k->status_ = Status::Error(OpenSslError("parse PKCS#8 private key"));
  } else if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
    k->status_ = Status::Error("private key is not an RSA key");
  }
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_cleanse(der, static_cast<size_t>(der_len));
  OPENSSL_free(der);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (pkey != nullptr) {
    k->key_ = new Pkey{pkey};
  }
  return k;
}

Result<std::string> TransferKey::RsaDecrypt(std::string_view cipher) const {
  if (!status_.ok()) return status_;
  const std::string key(cipher);
  {
    MutexLock l(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    ++rsa_operations_;
  }
  Result<std::string> plain = decryptUncached(cipher);
  if (plain.ok()) {
    MutexLock l(cache_mu_);
    if (cache_.size() >= kDecryptCacheSize) {
      for (auto& [c, p] : cache_) OPENSSL_cleanse(p.data(), p.size());
      cache_.clear();
    }
    cache_.emplace(key, *plain);
  }
  return plain;
}

uint64_t TransferKey::rsaOperations() const {
  MutexLock l(cache_mu_);
  return rsa_operations_;
}

Result<std::string> TransferKey::decryptUncached(std::string_view cipher) const {
  EVP_PKEY* pkey = key_->pkey;
  const int block = EVP_PKEY_get_size(pkey);
  if (block <= 0 || cipher.size() != static_cast<size_t>(block)) {
    return Status::Error("crypto/rsa: decryption error");
  }
  ERR_clear_error();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr) return Status::Error(OpenSslError("crypto/rsa: decryption error"));
  std::string plain;
  Status st;
  size_t out_len = static_cast<size_t>(block);
  if (EVP_PKEY_decrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
    st = Status::Error(OpenSslError("crypto/rsa: decryption error"));
  } else {
    // Newer libraries answer bad padding with random bytes ("implicit
    // rejection"); a key must fail loudly instead. Older ones do not know the
    // parameter, which is the behaviour wanted.
    EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
    ERR_clear_error();
    plain.resize(out_len);
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out_len,
                         reinterpret_cast<const unsigned char*>(cipher.data()),
                         cipher.size()) <= 0) {
      ERR_clear_error();
      OPENSSL_cleanse(plain.data(), plain.size());
      st = Status::Error("crypto/rsa: decryption error");
    } else {
      plain.resize(out_len);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  if (!st.ok()) return st;
  return plain;
}

Status CheckTransferKeyFile(const std::string& pem_path) {
  if (pem_path.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "Worker.RsaPrivateKeyFile is empty: a worker needs its transfer key, an "
                         "unencrypted PKCS#8 RSA private key in PEM");
  }
  const int fd = ::open(pem_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Status::Error(ErrorCode::kInvalidArgument, Sprintf("transfer key %s cannot be read: %s",
                                                              pem_path, std::strerror(errno)));
  }
  // A key file is a few kilobytes; anything much larger is not one.
  constexpr size_t kMaxKeyFile = 1 << 20;
  std::string text;
  char buf[4096];
  int read_error = 0;
  while (text.size() <= kMaxKeyFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (read_error != 0) {
    return Status::Error(ErrorCode::kInvalidArgument, Sprintf("transfer key %s cannot be read: %s",
                                                              pem_path, std::strerror(read_error)));
  }
  std::shared_ptr<const TransferKey> key = TransferKey::FromPem(text);
  // The first PEM block is the one read; its label tells a PKCS#1 key.
  const size_t begin = text.find("-----BEGIN ");
  const bool pkcs1 =
      begin != std::string::npos && text.compare(begin, 31, "-----BEGIN RSA PRIVATE KEY-----") == 0;
  OPENSSL_cleanse(text.data(), text.size());
  if (key->status().ok()) return Status::OK();
  std::string msg = Sprintf("transfer key %s is unusable: %s", pem_path, key->status());
  if (pkcs1) {
    msg += Sprintf(
        "; it is a PKCS#1 key (BEGIN RSA PRIVATE KEY) and the worker reads PKCS#8: convert it "
        "with \"openssl pkcs8 -topk8 -nocrypt -in %s -out %s.pk8\" and set "
        "Worker.RsaPrivateKeyFile to %s.pk8",
        pem_path, pem_path, pem_path);
  }
  return Status::Error(ErrorCode::kInvalidArgument, std::move(msg));
}

std::shared_ptr<const TransferKey> DefaultTransferKey() {
  if (!DefaultKeySet().load(std::memory_order_acquire)) return nullptr;
  return DefaultKeySlot();
}

void SetDefaultTransferKey(std::shared_ptr<const TransferKey> key) {
  // Set once at start-up before any transfer thread exists.
  DefaultKeySlot() = std::move(key);
  DefaultKeySet().store(true, std::memory_order_release);
}

Result<std::string> RsaDecrypt(std::string_view cipher) {
  std::shared_ptr<const TransferKey> key = DefaultTransferKey();
  if (key == nullptr) return Status::Error(kNoPemBlock);
  return key->RsaDecrypt(cipher);
}

Status TransferTaskRsaDecrypt(common::TaskInfo* task, const TransferKey* key) {
  struct Field {
    const std::string* cipher;
    std::string* plain;
  } fields[] = {
      {&task->SrcAkEncrypt, &task->SrcAk},
      {&task->SrcSkEncrypt, &task->SrcSk},
      {&task->DstAkEncrypt, &task->DstAk},
      {&task->DstSkEncrypt, &task->DstSk},
  };
  if (task->EncryptionType == 0) {
    for (const Field& f : fields) *f.plain = *f.cipher;
    return Status::OK();
  }
  for (const Field& f : fields) {
    Result<std::string> plain =
        key != nullptr ? key->RsaDecrypt(*f.cipher) : Result<std::string>(Status::Error(kNoPemBlock));
    if (!plain.ok()) {
      f.plain->clear();
      return plain.status();
    }
    *f.plain = std::move(*plain);
  }
  return Status::OK();
}

Status TransferTaskRsaDecrypt(common::TaskInfo* task) {
  std::shared_ptr<const TransferKey> key = DefaultTransferKey();
  return TransferTaskRsaDecrypt(task, key.get());
}

}  // namespace fl::mig_worker
