/*
 * Helpers that carry an operation's arguments into request headers and an answer's headers or JSON
 * into result fields. On the way out, the setters check a value against the product's lists and
 * limits and either write the header or return a client error with the request untouched. On the
 * way back, FillObjectMeta copies response headers leniently, while the Decode functions are
 * strict about JSON types and report the field at fault. Nothing is kept between calls; results go
 * only to the request or output pointer passed in.
 */
#include "qmx/services/tav/api/internal.h"

#include <algorithm>
#include <charconv>

#include "qmx/services/tav/constants.h"

namespace fl::qmx::tav::api::internal {
namespace {

// Names the JSON type found, the field and the type wanted, as in "json: cannot unmarshal string
// into field PartNumber of type int".
Status TypeError(const Json& value, std::string_view field, std::string_view want) {
  return Status::Error("json: cannot unmarshal " + std::string(value.type_name()) +
                       " into field " + std::string(field) + " of type " + std::string(want));
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Accepts only a complete decimal number: "12" gives 12, while "", "12a" and a value beyond 64
// bits all give 0, so callers can't tell a bad value from a real zero.
int64_t ParseInt64OrZero(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Always bucket first, "/photos/2019/a.jpg"; on a bucket host GetCnameUri later cuts that first
// segment.
std::string ObjectPath(const std::string& bucket, const std::string& object) {
  return "/" + bucket + "/" + object;
}

void SetOptionalHeader(QmxRequest* request, const char* name, const std::string& value) {
  if (!value.empty()) request->SetHeader(name, value);
}

// An empty class sends no header; any other must match a listed one exactly, case included.
Status SetStorageClass(QmxRequest* request, const std::string& storage_class) {
  if (storage_class.empty()) return Status::OK();
  if (std::find(VALID_STORAGE_CLASS_TYPE.begin(), VALID_STORAGE_CLASS_TYPE.end(),
                storage_class) == VALID_STORAGE_CLASS_TYPE.end()) {
    return Status::ClientError("invalid storage class value: " + storage_class);
  }
  request->SetHeader("x-qmx-storage-class", storage_class);
  return Status::OK();
}

Status SetCannedAcl(QmxRequest* request, const std::string& canned_acl) {
  if (canned_acl.empty()) return Status::OK();
  if (std::find(VALID_CANNED_ACL_TYPE.begin(), VALID_CANNED_ACL_TYPE.end(), canned_acl) ==
      VALID_CANNED_ACL_TYPE.end()) {
    return Status::ClientError("invalid canned acl value: " + canned_acl);
  }
  request->SetHeader("x-qmx-acl", canned_acl);
  return Status::OK();
}

Status SetUserMetadata(QmxRequest* request, const std::map<std::string, std::string>& meta) {
  // Checked in full first so that a refused map leaves no header behind.
  for (const auto& [key, value] : meta) {
    if (key.empty()) continue;
    // The limit is per entry, on name plus value without the prefix; a sum equal to it passes.
    if (static_cast<int64_t>(key.size() + value.size()) > MAX_USER_META_ENTRY_SIZE) {
      return Status::ClientError("MetadataTooLarge");
    }
  }
  for (const auto& [key, value] : meta) {
    if (key.empty()) continue;
    request->SetHeader(std::string(USER_META_PREFIX) + key, value);
  }
  return Status::OK();
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

void FillObjectMeta(const QmxResponse& response, ObjectMeta* meta) {
  meta->CacheControl = response.Header("Cache-Control");
  meta->ContentDisposition = response.Header("Content-Disposition");
  meta->ContentLength = ParseInt64OrZero(response.Header("Content-Length"));
  meta->ContentRange = response.Header("Content-Range");
  meta->ContentType = response.Header("Content-Type");
  meta->ContentMD5 = response.Header("Content-Md5");
  meta->Expires = response.Header("Expires");
  meta->LastModified = response.Header("Last-Modified");
  meta->ETag = TrimQuotes(response.Header("Etag"));
  meta->ContentEncoding = response.Header("Content-Encoding");
  meta->ContentSha256 = response.Header("x-qmx-content-sha256");
  meta->ContentCrc32 = response.Header("x-qmx-content-crc32");
  meta->StorageClass = response.Header("x-qmx-storage-class");
  meta->ObjectType = response.Header("x-qmx-object-type");
  meta->NextAppendOffset = response.Header("x-qmx-next-append-offset");
  for (const auto& [name, value] : response.Headers()) {
    // Header names are case-insensitive in HTTP, so the prefix is matched that way; the rest of
    // the name keeps the case it arrived in.
    if (!StartsWithFold(name, USER_META_PREFIX)) continue;
    // Created at the first match, so an answer without user metadata leaves the optional as it
    // was.
    if (!meta->UserMeta.has_value()) meta->UserMeta.emplace();
    (*meta->UserMeta)[name.substr(USER_META_PREFIX.size())] = value;
  }
}

// A JSON null counts as absent: it succeeds and leaves `*out` at its earlier value.
Status DecodeString(const Json& value, std::string_view field, std::string* out) {
  if (value.is_null()) return Status::OK();
  if (!value.is_string()) return TypeError(value, field, "string");
  *out = value.get<std::string>();
  return Status::OK();
}

Status DecodeInt(const Json& value, std::string_view field, int* out) {
  if (value.is_null()) return Status::OK();
  // Unsigned values go first because is_number_integer() is true for them too, and reading
  // 18446744073709551615 as int64_t would give -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT32_MAX)) return TypeError(value, field, "int");
    *out = static_cast<int>(v);
    return Status::OK();
  }
  // Fractional numbers are refused, even 3.0.
  if (!value.is_number_integer()) return TypeError(value, field, "int");
  int64_t v = value.get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return TypeError(value, field, "int");
  *out = static_cast<int>(v);
  return Status::OK();
}

Status DecodeStringList(const Json& value, std::string_view field,
                        std::vector<std::string>* out) {
  // Unlike the scalar decoders, null empties the list here.
  if (value.is_null()) {
    out->clear();
    return Status::OK();
  }
  if (!value.is_array()) return TypeError(value, field, "[]string");
  // Built aside so a bad element leaves `*out` unchanged. Elements start empty, so ["a", null]
  // decodes to "a" and "".
  std::vector<std::string> list(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    FL_RETURN_IF_ERROR(DecodeString(value[i], field, &list[i]));
  }
  *out = std::move(list);
  return Status::OK();
}

}  // namespace fl::qmx::tav::api::internal
