// Fixed values of the tav object store: its default endpoint, the domain
// suffix that marks a bucket host, and the names the store accepts. Kept in
// one place so that a change of the service's addresses touches one file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace fl::qmx::tav {

// The region every client of this program names.
inline constexpr std::string_view DEFAULT_REGION = "bj";
// The store's endpoint for DEFAULT_REGION, used when a client is given none.
inline constexpr std::string_view DEFAULT_ENDPOINT = "https://tav-bj.tavcloud.com";
// Host-name suffixes of bucket hosts (the store's CDN domain): a host ending
// with one of them already names the bucket, so paths leave the bucket out.
inline constexpr std::array<std::string_view, 1> DEFAULT_CNAME_LIKE_LIST = {
    ".cdn.tavcloud.com"};

inline constexpr std::array<std::string_view, 6> VALID_STORAGE_CLASS_TYPE = {
    "STANDARD", "STANDARD_IA", "COLD", "ARCHIVE", "MAZ_STANDARD", "MAZ_STANDARD_IA"};
inline constexpr std::array<std::string_view, 3> VALID_CANNED_ACL_TYPE = {
    "private", "public-read", "public-read-write"};
// Response-header overrides GetObject passes on as "response<Name>" query
// parameters.
inline constexpr std::array<std::string_view, 6> GET_OBJECT_ALLOWED_RESPONSE_HEADERS = {
    "ContentDisposition", "ContentType", "ContentLanguage",
    "Expires",            "CacheControl", "ContentEncoding"};

// Bodies of this size or more are sent with "Expect: 100-continue".
inline constexpr int64_t LARGE_BODY_SIZE = 1 << 20;
// The largest key plus value of one user-metadata entry, in bytes.
inline constexpr int64_t MAX_USER_META_ENTRY_SIZE = 32768;

inline constexpr std::string_view USER_META_PREFIX = "x-qmx-meta-";

}  // namespace fl::qmx::tav
