// Digests, MACs and text encodings used by request signers: HMAC-SHA1 and
// HMAC-SHA256 (raw bytes), SHA-1/SHA-256/MD5 digests, lower-case hex and
// Base64 (standard with padding, and the URL-safe alphabet).
//
// Threads: every function may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "utils/status.h"

namespace fl {

// Raw MAC bytes (20 and 32 bytes). Empty only when the crypto library
// itself fails, which no signature can match.
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Raw digest bytes.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);

// Lower-case hex of any bytes.
std::string HexEncode(std::string_view bytes);

// RFC 4648 Base64 with padding; the URL-safe form uses '-' and '_' and keeps
// the padding.
std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);

// Decodes standard Base64 (padding required, no line breaks or spaces);
// kInvalidArgument for any other text.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace fl
