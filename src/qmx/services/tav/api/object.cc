// Single-object operations: PUT, HEAD, GET and GET ?acl.
#include <algorithm>

#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/api/internal.h"
#include "qmx/services/tav/constants.h"
#include "utils/strformat.h"

namespace fl::qmx::tav::api {
namespace {

using internal::Json;

// Decodes one entry of the access list, with one ForEachMember call per nesting level. Values go
// straight into `grant`, so after an error it may be partly filled and must be discarded, as
// GetObjectAcl does. Members that are absent leave their fields empty.
Status DecodeGrant(const Json& value, GrantType* grant) {
  return internal::ForEachMember(
      value, "GrantType", {"grantee", "permission", "resource", "notResource", "condition"},
      [grant](std::string_view name, const Json& member) -> Status {
        if (name == "permission") return internal::DecodeStringList(member, name, &grant->Permission);
        if (name == "resource") return internal::DecodeStringList(member, name, &grant->Resource);
        if (name == "notResource") {
          return internal::DecodeStringList(member, name, &grant->NotResource);
        }
        if (name == "grantee") {
          // A null empties the list instead of being skipped. With both "Grantee":[...] and
          // "grantee":null present, the lower-case name sorts later, so the result is an empty
          // list.
          if (member.is_null()) {
            grant->Grantee.clear();
            return Status::OK();
          }
          if (!member.is_array()) {
            return Status::Error("json: cannot unmarshal " + std::string(member.type_name()) +
                                 " into field grantee of type []GranteeType");
          }
          // The list is built aside and moved in whole, so a repeated member replaces the earlier
          // list instead of adding to it. A null element decodes as nothing but keeps its place:
          // [{"id":"a"},null] gives two grantees, the second with an empty Id.
          std::vector<GranteeType> grantees(member.size());
          for (size_t i = 0; i < member.size(); ++i) {
            FL_RETURN_IF_ERROR(internal::ForEachMember(
                member[i], "GranteeType", {"id"}, [&](std::string_view n, const Json& v) {
                  return internal::DecodeString(v, n, &grantees[i].Id);
                }));
          }
          grant->Grantee = std::move(grantees);
          return Status::OK();
        }
        // condition
        return internal::ForEachMember(
            member, "AclCondType", {"ipAddress", "referer"},
            [grant](std::string_view n, const Json& v) -> Status {
              // Each member writes its own field of the one Condition, so two condition objects
              // whose names differ in case are merged field by field, not replaced as a whole.
              if (n == "ipAddress") {
                return internal::DecodeStringList(v, n, &grant->Condition.IpAddress);
              }
              return internal::ForEachMember(
                  v, "AclRefererType", {"stringLike", "stringEquals"},
                  [grant](std::string_view rn, const Json& rv) {
                    return internal::DecodeStringList(
                        rv, rn,
                        rn == "stringLike" ? &grant->Condition.Referer.StringLike
                                           : &grant->Condition.Referer.StringEquals);
                  });
            });
      });
}

}  // namespace

// Uploads `body` and returns the ETag without quotes. With null `args` the whole body goes out and
// no optional header is set. Every argument check comes before SendRequest, so a rejected setting
// leaves the stored object untouched.
Result<std::string> PutObject(const Client& client, const std::string& bucket,
                              const std::string& object, const Body* body,
                              const PutObjectArgs* args) {
  if (body == nullptr) return Status::ClientError("PutObject body should not be emtpy");
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("PUT");
  // The full body size decides here, before ContentLength shortens anything: a 2 MiB body cut to
  // 1000 bytes still carries the header.
  if (body->Size() >= LARGE_BODY_SIZE) request.SetHeader("Expect", "100-continue");
  request.SetBody(*body);
  if (args != nullptr) {
    internal::SetOptionalHeader(&request, "Cache-Control", args->CacheControl);
    internal::SetOptionalHeader(&request, "Content-Disposition", args->ContentDisposition);
    internal::SetOptionalHeader(&request, "Content-Type", args->ContentType);
    internal::SetOptionalHeader(&request, "Expires", args->Expires);
    internal::SetOptionalHeader(&request, "x-qmx-content-sha256", args->ContentSha256);
    internal::SetOptionalHeader(&request, "x-qmx-content-crc32", args->ContentCrc32);
    if (args->ContentLength > 0) {
      // A length equal to the body size is accepted; only a longer one fails, such as 10 for a
      // body of 4 bytes, since the missing bytes could not be supplied.
      if (body->Size() < args->ContentLength) {
        return Status::ClientError(Sprintf("ContentLength %d is bigger than body size %d",
                                           args->ContentLength, body->Size()));
      }
      // The prefix is read from the start of the body's content.
      if (!body->Stream()) return Status::ClientError("PutObject body should not be emtpy");
      // An earlier reader may have left the stream part-way, and the prefix would then start in
      // the middle. This moves the caller's own stream although `body` is const, so one Body must
      // not be used by two calls at once.
      body->Stream()->Rewind();
      Result<Body> prefix = NewBodyFromSizedReader(*body->Stream(), args->ContentLength);
      if (!prefix.ok()) return Status::ClientError(prefix.status().ToString());
      request.SetHeader("Content-Length", std::to_string(args->ContentLength));
      // Replaces the full body set above: with ContentLength 5, "hello world" is sent as "hello".
      request.SetBody(*prefix);
    }
    // Set after the last SetBody so that the caller's digest takes the place of the computed one.
    // When ContentLength cuts the body, the digest has to match the prefix, not the full content.
    internal::SetOptionalHeader(&request, "Content-Md5", args->ContentMD5);
    FL_RETURN_IF_ERROR(internal::SetStorageClass(&request, args->StorageClass));
    FL_RETURN_IF_ERROR(internal::SetCannedAcl(&request, args->CannedAcl));
    FL_RETURN_IF_ERROR(internal::SetUserMetadata(&request, args->UserMeta));
    internal::SetOptionalHeader(&request, "x-qmx-process", args->Process);
  }
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  std::string etag = internal::TrimQuotes(response.Header("Etag"));
  response.CloseBody();
  return etag;
}

// Reads an object's metadata without its content: a HEAD answer has no body, so every field comes
// from response headers.
Result<GetObjectMetaResult> GetObjectMeta(const Client& client, const std::string& bucket,
                                          const std::string& object) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("HEAD");
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  GetObjectMetaResult meta;
  internal::FillObjectMeta(response, &meta);
  meta.QmxRestore = response.Header("x-qmx-restore");
  meta.QmxObjectType = response.Header("x-qmx-object-type");
  response.CloseBody();
  return meta;
}

// Starts a download and returns once the headers are read; the content is still to be read from
// `result.Body`. Null `overrides`, an empty `range` and an empty `if_match` each leave their part
// of the request out.
Result<GetObjectResult> GetObject(const Client& client, const std::string& bucket,
                                  const std::string& object,
                                  const std::map<std::string, std::string>* overrides,
                                  std::span<const int64_t> range, const std::string& if_match) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("GET");
  if (overrides != nullptr) {
    for (const auto& [name, value] : *overrides) {
      // The match is exact, and other names are dropped without an error. "ContentType" becomes
      // the parameter "responseContentType", while "Content-Type" and "contenttype" are ignored.
      if (std::find(GET_OBJECT_ALLOWED_RESPONSE_HEADERS.begin(),
                    GET_OBJECT_ALLOWED_RESPONSE_HEADERS.end(),
                    name) != GET_OBJECT_ALLOWED_RESPONSE_HEADERS.end()) {
        request.SetParam("response" + name, value);
      }
    }
  }
  // One value is an open range: {100} gives "bytes=100-", from offset 100 to the end of the
  // object.
  if (range.size() == 1) {
    request.SetHeader("Range", "bytes=" + std::to_string(range[0]) + "-");
  } else if (range.size() >= 2) {
    // Both ends are inclusive, so {0, 99} asks for 100 bytes. Values after the second are ignored,
    // and neither sign nor order is checked here.
    request.SetHeader("Range",
                      "bytes=" + std::to_string(range[0]) + "-" + std::to_string(range[1]));
  }
  // The tag is sent as given, with no quotes added. The server then refuses the read if the object
  // has changed, which keeps several ranged reads on one version.
  if (!if_match.empty()) request.SetHeader("If-Match", if_match);
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  GetObjectResult result;
  internal::FillObjectMeta(response, &result);
  result.ContentLanguage = response.Header("Content-Language");
  // There is no CloseBody on this path, since closing here would end the stream before the caller
  // has read it.
  result.Body = response.Body();
  return result;
}

// Fetches the access list: the empty "acl" parameter is what sets this request apart from
// GetObject's plain GET on the same path.
Result<GetObjectAclResult> GetObjectAcl(const Client& client, const std::string& bucket,
                                        const std::string& object) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("GET");
  request.SetParam("acl", "");
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  Json json;
  FL_RETURN_IF_ERROR(response.ParseJsonBody(&json));
  GetObjectAclResult result;
  FL_RETURN_IF_ERROR(internal::ForEachMember(
      json, "GetObjectAclResult", {"accessControlList"},
      [&result](std::string_view name, const Json& list) -> Status {
        if (list.is_null()) {
          result.AccessControlList.clear();
          return Status::OK();
        }
        if (!list.is_array()) {
          return Status::Error("json: cannot unmarshal " + std::string(list.type_name()) +
                               " into field " + std::string(name) + " of type []GrantType");
        }
        // Sized first so that each entry decodes into its own slot, and moved into the result only
        // when all have succeeded. A null entry stays as an empty grant.
        std::vector<GrantType> grants(list.size());
        // The macro returns from the lambda; ForEachMember stops at that error and hands it to the
        // outer macro, which ends GetObjectAcl.
        for (size_t i = 0; i < list.size(); ++i) FL_RETURN_IF_ERROR(DecodeGrant(list[i], &grants[i]));
        result.AccessControlList = std::move(grants);
        return Status::OK();
      }));
  return result;
}

}  // namespace fl::qmx::tav::api
