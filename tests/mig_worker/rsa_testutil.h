// A throw-away RSA key pair for tests of the transfer credentials: the
// private key as PKCS#8 PEM (what the worker reads) and encryption with the
// public key (what the control plane does).
#pragma once

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fl::testing {

class TestRsaKey {
 public:
  explicit TestRsaKey(unsigned bits = 1024) : pkey_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    if (!pkey_) throw std::runtime_error("EVP_RSA_gen failed");
  }

  // "-----BEGIN PRIVATE KEY-----" PEM of the unencrypted PKCS#8 key.
  std::string Pkcs8Pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) != 1) {
      throw std::runtime_error("PEM_write_bio_PKCS8PrivateKey failed");
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  // "-----BEGIN RSA PRIVATE KEY-----" PEM of the same key as PKCS#1 (the
  // older form, which the worker does not read).
  std::string Pkcs1Pem() const {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
        OSSL_ENCODER_CTX_new_for_pkey(pkey_.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                      "type-specific", nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    size_t n = 0;
    if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &n) != 1) {
      throw std::runtime_error("PKCS#1 encoding failed");
    }
    std::string out(reinterpret_cast<const char*>(data), n);
    OPENSSL_free(data);
    return out;
  }

  // RSAES-PKCS1-v1_5 encryption with the public key.
  std::string Encrypt(std::string_view plain) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pkey_.get(), nullptr), EVP_PKEY_CTX_free);
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n,
                         reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) <= 0) {
      throw std::runtime_error("encrypt init failed");
    }
    std::string out(n, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(plain.data()),
                         plain.size()) <= 0) {
      throw std::runtime_error("encrypt failed");
    }
    out.resize(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

}  // namespace fl::testing
