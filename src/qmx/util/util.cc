#include "qmx/util/util.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/strformat.h"
#include "utils/uuid.h"

namespace fl::qmx::util {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string ToLowerHex(const unsigned char* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kLowerHex[p[i] >> 4];
    out[2 * i + 1] = kLowerHex[p[i] & 0x0f];
  }
  return out;
}

// An HMAC-SHA256 context with the digest already chosen. Each call duplicates
// it, which skips the provider look-up that a fresh context pays on every
// initialisation. Built once, never written after, so sharing is safe.
const EVP_MAC_CTX* HmacSha256Template() {
  static const EVP_MAC_CTX* const kTemplate = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx != nullptr) {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    return ctx;
  }();
  return kTemplate;
}

const EVP_MD* Md5() {
  static const EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return kMd5;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p,
                                static_cast<int>(n));
  out.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return out;
}

// Decodes one UTF-8 sequence at the front of `s`. Returns its code point and
// length, or a length of 0 when the bytes are not a valid sequence.
std::pair<char32_t, size_t> DecodeFirst(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() < len) return {0, 0};
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, len};
}

// Decodes the UTF-8 sequence that ends `s`, as DecodeFirst.
std::pair<char32_t, size_t> DecodeLast(std::string_view s) {
  size_t start = s.size();
  for (size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [cp, len] = DecodeFirst(s.substr(start));
  if (len == 0 || start + len != s.size()) return {0, 0};
  return {cp, len};
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeFirst(s);
    if (len == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto [cp, len] = DecodeLast(s);
    if (len == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

Status EndOfStreamError() { return Status::Error(std::string(kEndOfStreamText)); }

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(
      HmacSha256Template() ? EVP_MAC_CTX_dup(HmacSha256Template()) : nullptr);
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey[1] = {0};
  const auto* key_bytes =
      key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof(mac)) != 1) {
    // Only a broken crypto library gets here; an empty text can never match
    // a real signature, so a request signed with it is refused, not forged.
    return std::string();
  }
  return ToLowerHex(mac, mac_len);
}

std::string ContentMD5OfBytes(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || Md5() == nullptr || EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
    return std::string();
  }
  return Base64(md, md_len);
}

std::string CopyWithContentMD5(std::string_view bytes, char* dst) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && Md5() != nullptr && EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) == 1;
  constexpr size_t kPiece = 32 * 1024;
  for (size_t off = 0; off < bytes.size(); off += kPiece) {
    size_t n = std::min(kPiece, bytes.size() - off);
    std::memcpy(dst + off, bytes.data() + off, n);
    if (ok) ok = EVP_DigestUpdate(ctx.get(), dst + off, n) == 1;
  }
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return std::string();
  return Base64(md, md_len);
}

Result<std::string> CalculateContentMD5(const ReadFunc& read, int64_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || Md5() == nullptr || EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) != 1) {
    return Status::Error("calculate content-md5 occurs error: md5 digest unavailable");
  }
  std::array<char, 64 * 1024> buf;
  int64_t total = 0;
  while (total < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - total, buf.size()));
    Result<size_t> n = read(buf.data(), want);
    if (!n.ok()) {
      return Status::Error(Sprintf("calculate content-md5 occurs error: %v", n.status()));
    }
    if (*n == 0) {
      return Status::Error(Sprintf("calculate content-md5 occurs error: %v", EndOfStreamError()));
    }
    // A reader that claims more than it was asked for is broken; count only
    // what fits so the digest never covers bytes past the buffer.
    size_t got = std::min(*n, want);
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
    total += static_cast<int64_t>(got);
  }
  if (total != size) {
    return Status::Error(
        Sprintf("calculate content-md5 writing size %d != size %d", total, size));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
    return Status::Error("calculate content-md5 occurs error: md5 digest failed");
  }
  return Base64(md, md_len);
}

Result<std::string> ReadFullWithContentMD5(const ReadFunc& read, char* dst, size_t n) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || Md5() == nullptr || EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) != 1) {
    return Status::Error("md5 digest unavailable");
  }
  // Each read asks for at most this much, so the piece is hashed while it
  // is still in the core's cache from the copy that brought it in.
  constexpr size_t kPiece = 128 * 1024;
  size_t total = 0;
  while (total < n) {
    size_t want = std::min(kPiece, n - total);
    Result<size_t> got = read(dst + total, want);
    if (!got.ok()) return got.status();
    if (*got == 0) return EndOfStreamError();
    // A reader claiming more than it was asked for is broken; count only
    // what fits, so neither the digest nor the count covers bytes past `dst`.
    size_t k = std::min(*got, want);
    if (EVP_DigestUpdate(ctx.get(), dst + total, k) != 1) {
      return Status::Error("md5 digest failed");
    }
    total += k;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return Status::Error("md5 digest failed");
  return Base64(md, md_len);
}

void AppendUriEncoded(std::string& out, std::string_view text, bool encode_slash) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0f]);
    }
  }
}

std::string UriEncode(std::string_view text, bool encode_slash) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  AppendUriEncoded(out, text, encode_slash);
  return out;
}

std::string NewUUID() { return NewUuidV4(); }

int64_t NowUTCSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatISO8601Date(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds tp{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> tod{tp - day};
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

}  // namespace fl::qmx::util
