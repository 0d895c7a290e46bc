// Small stateless helpers shared by the store client library: hex
// HMAC-SHA256, base64 MD5, the byte-wise percent-encoding used by the signer
// and the wire query string, random UUIDs and the UTC date text of the
// "x-qmx-date" header.
//
// Every function here is free of shared mutable state and may be called from
// any number of threads at once.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace fl::qmx::util {

// Reads up to `n` bytes into `buf` and returns how many were read; 0 for
// `n` > 0 means the stream has ended. A failure returns its error. Every
// stream of the library (http::ReadCloser) reads this way.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// The error a short stream reports when its caller needed more bytes.
inline constexpr std::string_view kEndOfStreamText = "EOF";
Status EndOfStreamError();

// HMAC-SHA256 of `data` keyed with the bytes of `key`, as 64 lower-case
// hexadecimal characters.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Reads exactly `size` bytes from `stream` into an MD5 digest and returns the
// digest in padded standard base64 (24 characters). The stream is consumed.
// Errors: "calculate content-md5 occurs error: <read error>" when a read fails
// or the stream ends before `size` bytes (the end-of-stream error "EOF").
Result<std::string> CalculateContentMD5(const ReadFunc& read, int64_t size);
// The same over any stream with a member Read(char*, size_t) -> Result<size_t>.
template <typename Stream>
  requires requires(Stream& s, char* b, size_t n) {
    { s.Read(b, n) } -> std::same_as<Result<size_t>>;
  }
Result<std::string> CalculateContentMD5(Stream& stream, int64_t size) {
  return CalculateContentMD5(ReadFunc([&stream](char* b, size_t n) { return stream.Read(b, n); }),
                             size);
}

// Reads exactly `n` bytes from `read` into `dst` (room for `n` bytes) and
// returns their base64 MD5, hashing each piece as soon as it has arrived,
// while it is still in cache: the bytes are touched once in user space. A
// read failure is returned as it is; a stream that ends before `n` bytes
// gives the end-of-stream error ("EOF"). On failure `dst` holds whatever
// arrived. Reads past `n` are never asked for, so the stream's remaining
// bytes stay unread.
Result<std::string> ReadFullWithContentMD5(const ReadFunc& read, char* dst, size_t n);
template <typename Stream>
  requires requires(Stream& s, char* b, size_t n) {
    { s.Read(b, n) } -> std::same_as<Result<size_t>>;
  }
Result<std::string> ReadFullWithContentMD5(Stream& stream, char* dst, size_t n) {
  return ReadFullWithContentMD5(
      ReadFunc([&stream](char* b, size_t k) { return stream.Read(b, k); }), dst, n);
}

// Base64 MD5 of an in-memory buffer; the same value CalculateContentMD5 gives
// for a stream over these bytes. Never fails.
std::string ContentMD5OfBytes(std::string_view bytes);
// Copies `bytes` into `dst` (room for bytes.size()) and returns their base64
// MD5, hashing each piece while it is still in cache from the copy.
std::string CopyWithContentMD5(std::string_view bytes, char* dst);

// Percent-encodes `text` byte by byte: A-Z a-z 0-9 - . _ ~ stay, "/" stays
// unless `encode_slash`, every other byte becomes "%" and two upper-case hex
// digits. Nothing is decoded first ("%" becomes "%25").
std::string UriEncode(std::string_view text, bool encode_slash);
// Appends the encoding of `text` to `out` (no allocation when `out` has room).
void AppendUriEncoded(std::string& out, std::string_view text, bool encode_slash);

// True for the white-space code points that header values are trimmed of:
// ASCII space, tab, line feed, vertical tab, form feed, carriage return, and
// the Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t c);
// `s` without leading and trailing white space (as IsUnicodeSpace), decoded
// as UTF-8; bytes that are not valid UTF-8 stop the trim.
std::string_view TrimSpace(std::string_view s);

// `s` with the ASCII letters A-Z lower-cased; every other byte as it is
// (whatever the C locale).
std::string AsciiLower(std::string_view s);

// A random version-4 UUID in RFC 4122 text form: 36 lower-case characters,
// grouped 8-4-4-4-12, from the process's cryptographic random source
// (fl::NewUuidV4); never fails.
std::string NewUUID();

// Whole seconds since 1970-01-01T00:00:00Z by the wall clock.
int64_t NowUTCSeconds();

// The instant `seconds` (Unix time) in UTC as "YYYY-MM-DDTHH:MM:SSZ" (always
// 20 characters for years 0000-9999).
std::string FormatISO8601Date(int64_t seconds);

}  // namespace fl::qmx::util
