// Records of the tav object operations: the optional settings callers pass
// and the results read back from headers and JSON bodies. Plain value types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qmx/http/http.h"

namespace fl::qmx::tav::api {

// Optional settings of a single PUT; empty text and 0 mean "not set".
struct PutObjectArgs {
  std::string CacheControl;        // "Cache-Control"
  std::string ContentDisposition;  // "Content-Disposition"
  std::string ContentMD5;          // "Content-Md5", replacing the computed one
  std::string ContentType;         // "Content-Type"
  // "Content-Length"; above 0 only this many leading bytes of the body go out.
  int64_t ContentLength = 0;
  std::string Expires;                         // "Expires"
  std::map<std::string, std::string> UserMeta;  // "x-qmx-meta-" + key
  std::string ContentSha256;                   // "x-qmx-content-sha256"
  std::string ContentCrc32;                    // "x-qmx-content-crc32"
  std::string StorageClass;                    // "x-qmx-storage-class"
  std::string Process;                         // "x-qmx-process"
  std::string CannedAcl;                       // "x-qmx-acl"
};

struct InitiateMultipartUploadArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string Expires;
  std::string StorageClass;
  std::string CannedAcl;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;    // "bucket"
  std::string Key;       // "key"
  std::string UploadId;  // "uploadId"
};

struct UploadPartArgs {
  std::string ContentMD5;     // "Content-Md5"
  std::string ContentSha256;  // "x-qmx-content-sha256"
  std::string ContentCrc32;   // "x-qmx-content-crc32"
};

// One uploaded part.
struct UploadInfoType {
  int PartNumber = 0;  // "partNumber"
  std::string ETag;    // "eTag"
  friend bool operator==(const UploadInfoType&, const UploadInfoType&) = default;
};

struct CompleteMultipartUploadArgs {
  // Sent as the JSON body {"parts":[...]}, in this order (callers sort by
  // part number); an empty list is sent as null.
  std::vector<UploadInfoType> Parts;
  std::map<std::string, std::string> UserMeta;  // "x-qmx-meta-" headers
  std::string Process;                          // "x-qmx-process"
  std::string ContentCrc32;                     // "x-qmx-content-crc32"
};

struct CompleteMultipartUploadResult {
  std::string Location;      // "location"
  std::string Bucket;        // "bucket"
  std::string Key;           // "key"
  std::string ETag;          // "eTag"
  std::string ContentCrc32;  // response header "x-qmx-content-crc32"
};

// Object metadata read from response headers.
struct ObjectMeta {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  int64_t ContentLength = 0;
  std::string ContentRange;
  std::string ContentType;
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string Expires;
  std::string LastModified;  // the header text as sent (an HTTP date, GMT)
  std::string ETag;          // without quotes
  // Keys in canonical header form without the prefix ("My-Key"); absent when
  // the answer had no user-metadata header.
  std::optional<std::map<std::string, std::string>> UserMeta;
  std::string StorageClass;
  std::string NextAppendOffset;
  std::string ObjectType;
  std::string QmxRestore;
  std::string QmxObjectType;
};

using GetObjectMetaResult = ObjectMeta;

struct GetObjectResult : ObjectMeta {
  std::string ContentLanguage;
  // The open response stream; the caller reads and closes it.
  std::shared_ptr<http::ReadCloser> Body;
};

struct GranteeType {
  std::string Id;  // "id"; "*" means everyone
};

struct AclRefererType {
  std::vector<std::string> StringLike;    // "stringLike"
  std::vector<std::string> StringEquals;  // "stringEquals"
};

struct AclCondType {
  std::vector<std::string> IpAddress;  // "ipAddress"
  AclRefererType Referer;              // "referer"
};

struct GrantType {
  std::vector<GranteeType> Grantee;      // "grantee"
  std::vector<std::string> Permission;   // "permission", e.g. "READ"
  std::vector<std::string> Resource;     // "resource"
  std::vector<std::string> NotResource;  // "notResource"
  AclCondType Condition;                 // "condition"
};

struct GetObjectAclResult {
  std::vector<GrantType> AccessControlList;  // "accessControlList"
};

}  // namespace fl::qmx::tav::api
