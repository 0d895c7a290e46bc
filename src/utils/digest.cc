/*
 * Computes HMACs and plain digests through OpenSSL as raw bytes, and converts bytes to hex or
 * base64 text and base64 back to bytes. Each hash function keeps its algorithm in a local static
 * that is set up on first use, never freed and only read afterwards. Hmac duplicates its template
 * and Digest makes a new context, so concurrent calls do not share working state. An OpenSSL
 * failure shows as an empty string, which a real MAC or digest never is; Base64Decode reports bad
 * input through its Result.
 */
#include "utils/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace fl {
namespace {

// Lets unique_ptr release the context on the early error returns too.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A fetched HMAC context with its digest set, duplicated for each MAC:
// fetching per call costs more than the MAC itself.
EVP_MAC_CTX* MakeHmacTemplate(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // The context holds its own reference to the MAC, so ours can go; freeing null does nothing.
  EVP_MAC_free(mac);
  if (ctx == nullptr) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // Sets only the digest; the key arrives later, in each call's EVP_MAC_init.
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

std::string Hmac(const EVP_MAC_CTX* tmpl, std::string_view key, std::string_view data) {
  // The template is built once, so if that failed, each later call for this digest ends here as
  // well.
  if (tmpl == nullptr) return std::string();
  // Works on a copy because init and update change the context, while the template is shared
  // between threads.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(tmpl));
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey[1] = {0};
  const auto* key_bytes = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof(mac)) != 1) {
    return std::string();
  }
  // Length comes from OpenSSL: 20 bytes for SHA-1, 32 for SHA-256.
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

// Fetched once: EVP_get_digestbyname-style lookups per call are slow too.
const EVP_MD* FetchedMd(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string HmacSha1(std::string_view key, std::string_view data) {
  static const EVP_MAC_CTX* const kTemplate = MakeHmacTemplate("SHA1");
  return Hmac(kTemplate, key, data);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  static const EVP_MAC_CTX* const kTemplate = MakeHmacTemplate("SHA256");
  return Hmac(kTemplate, key, data);
}

std::string Sha1(std::string_view data) {
  static const EVP_MD* const kMd = FetchedMd("SHA1");
  return Digest(kMd, data);
}

std::string Sha256(std::string_view data) {
  static const EVP_MD* const kMd = FetchedMd("SHA256");
  return Digest(kMd, data);
}

std::string Md5(std::string_view data) {
  static const EVP_MD* const kMd = FetchedMd("MD5");
  return Digest(kMd, data);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xAF could become negative and
    // index outside kDigits. Here it gives "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need 4 * (6 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46, or "TWFu".
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left; the missing low bits are zero and "=" fills the group. "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Swaps the two characters that have a special meaning in URLs and keeps the "=" padding.
std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Accepts only the standard alphabet with full padding, so "-" and "_" from Base64UrlEncode are
// refused. Empty text decodes to an empty string.
Result<std::string> Base64Decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) {
    return Status::Error(ErrorCode::kInvalidArgument, "base64: length is not a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the final group; elsewhere "="
      // falls through to the check below and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, nothing but "=" may follow, so "TQ=A" is refused. The same
      // condition stores the decoded value in v[k].
      if (pad > 0 || (v[k] = value(c)) < 0) {
        return Status::Error(ErrorCode::kInvalidArgument, "base64: invalid character");
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // Each "=" removes one output byte: "TQ==" gives n = 0x4D0000 with pad 2, so only "M" is
    // written.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace fl
