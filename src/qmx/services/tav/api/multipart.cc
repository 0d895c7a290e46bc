// Multipart upload: initiate, upload a part, complete, abort.
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/api/internal.h"
#include "qmx/services/tav/constants.h"

namespace fl::qmx::tav::api {

using internal::Json;

// Starts an upload and returns the UploadId that UploadPart, CompleteMultipartUpload and
// AbortMultipartUpload take as `upload_id`. `args` may be null, which sends only the content type.
// A rejected storage class or ACL returns before SendRequest, so no upload is opened on the store.
Result<InitiateMultipartUploadResult> InitiateMultipartUpload(
    const Client& client, const std::string& bucket, const std::string& object,
    const std::string& content_type, const InitiateMultipartUploadArgs* args) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("POST");
  request.SetParam("uploads", "");
  request.SetHeader("Content-Type",
                    content_type.empty() ? std::string("application/octet-stream") : content_type);
  if (args != nullptr) {
    internal::SetOptionalHeader(&request, "Cache-Control", args->CacheControl);
    internal::SetOptionalHeader(&request, "Content-Disposition", args->ContentDisposition);
    internal::SetOptionalHeader(&request, "Expires", args->Expires);
    FL_RETURN_IF_ERROR(internal::SetStorageClass(&request, args->StorageClass));
    FL_RETURN_IF_ERROR(internal::SetCannedAcl(&request, args->CannedAcl));
  }
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  Json json;
  FL_RETURN_IF_ERROR(response.ParseJsonBody(&json));
  InitiateMultipartUploadResult result;
  // A member missing from the answer leaves its field empty without an error, so an OK result does
  // not by itself prove that UploadId is filled.
  FL_RETURN_IF_ERROR(internal::ForEachMember(
      json, "InitiateMultipartUploadResult", {"bucket", "key", "uploadId"},
      [&result](std::string_view name, const Json& v) {
        // `name` is the spelling from the list above, not the key as the store sent it, so an
        // exact comparison is enough even for "UploadID". The last branch stands for the one name
        // left; a name added to the list needs its own branch here.
        std::string* field = name == "bucket" ? &result.Bucket
                             : name == "key"  ? &result.Key
                                              : &result.UploadId;
        return internal::DecodeString(v, name, field);
      }));
  return result;
}

// Sends one part and returns its ETag without quotes, the text a caller puts with the same part
// number into UploadInfoType for completion. `part_number` goes out as given, with no range check
// here.
Result<std::string> UploadPart(const Client& client, const std::string& bucket,
                               const std::string& object, const std::string& upload_id,
                               int part_number, const Body* body, const UploadPartArgs* args) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("PUT");
  request.SetParam("uploadId", upload_id);
  request.SetParam("partNumber", std::to_string(part_number));
  // Only a missing body is refused; a body of size 0 passes this check.
  if (body == nullptr) return Status::ClientError("upload part content should not be empty");
  // The limit is inclusive: a part of 1048576 bytes gets the header, one of 1048575 does not. The
  // header lets the server refuse the request before the body is sent.
  if (body->Size() >= LARGE_BODY_SIZE) request.SetHeader("Expect", "100-continue");
  request.SetBody(*body);
  if (args != nullptr) {
    internal::SetOptionalHeader(&request, "Content-Md5", args->ContentMD5);
    internal::SetOptionalHeader(&request, "x-qmx-content-sha256", args->ContentSha256);
    internal::SetOptionalHeader(&request, "x-qmx-content-crc32", args->ContentCrc32);
  }
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  std::string etag = internal::TrimQuotes(response.Header("Etag"));
  response.CloseBody();
  return etag;
}

// Turns the part list into compact JSON: part 1 with ETag abc becomes
// {"parts":[{"partNumber":1,"eTag":"abc"}]}. Parts are written in the order given, without sorting
// or removing duplicates. The other fields of `args` are not part of this text;
// CompleteMultipartUpload sends them as headers.
std::string EncodeCompleteMultipartUploadBody(const CompleteMultipartUploadArgs& args) {
  internal::OrderedJson body = internal::OrderedJson::object();
  if (args.Parts.empty()) {
    body["parts"] = nullptr;
  } else {
    internal::OrderedJson parts = internal::OrderedJson::array();
    for (const UploadInfoType& p : args.Parts) {
      internal::OrderedJson item = internal::OrderedJson::object();
      item["partNumber"] = p.PartNumber;
      item["eTag"] = p.ETag;
      parts.push_back(std::move(item));
    }
    body["parts"] = std::move(parts);
  }
  // An ETag is the store's own text; should it hold bytes that are not
  // UTF-8, they are replaced rather than failing the whole completion.
  return body.dump(-1, ' ', false, internal::OrderedJson::error_handler_t::replace);
}

// `body` must already hold the encoded part list: `args.Parts` is not read here, only the
// metadata, process and checksum settings are. Client::CompleteMultipartUploadFromStruct keeps the
// two in step by using the same `args` for both.
Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
    const Client& client, const std::string& bucket, const std::string& object,
    const std::string& upload_id, const Body* body, const CompleteMultipartUploadArgs& args) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("POST");
  request.SetParam("uploadId", upload_id);
  if (body == nullptr) return Status::ClientError("upload body info should not be emtpy");
  if (body->Size() >= LARGE_BODY_SIZE) request.SetHeader("Expect", "100-continue");
  request.SetBody(*body);
  // Metadata over the limit stops the call before the completion is sent, so the upload stays open
  // and can be completed again with smaller entries.
  FL_RETURN_IF_ERROR(internal::SetUserMetadata(&request, args.UserMeta));
  internal::SetOptionalHeader(&request, "x-qmx-process", args.Process);
  internal::SetOptionalHeader(&request, "x-qmx-content-crc32", args.ContentCrc32);
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  Json json;
  FL_RETURN_IF_ERROR(response.ParseJsonBody(&json));
  CompleteMultipartUploadResult result;
  FL_RETURN_IF_ERROR(internal::ForEachMember(
      json, "CompleteMultipartUploadResult", {"location", "bucket", "key", "eTag"},
      [&result](std::string_view name, const Json& v) {
        // This ETag is copied from the JSON as it stands; TrimQuotes is not applied, unlike the
        // header ETag that UploadPart returns.
        std::string* field = name == "location" ? &result.Location
                             : name == "bucket" ? &result.Bucket
                             : name == "key"    ? &result.Key
                                                : &result.ETag;
        return internal::DecodeString(v, name, field);
      }));
  std::string crc = response.Header("x-qmx-content-crc32");
  // The checksum comes from a response header, not from the JSON. Without that header the field
  // stays empty.
  if (!crc.empty()) result.ContentCrc32 = crc;
  return result;
}

// Drops the upload named by `upload_id`. Success carries no data, so the answer is closed without
// decoding, and an error from SendRequest reaches the caller unchanged.
Status AbortMultipartUpload(const Client& client, const std::string& bucket,
                            const std::string& object, const std::string& upload_id) {
  QmxRequest request;
  request.SetUri(internal::ObjectPath(bucket, object));
  request.SetMethod("DELETE");
  request.SetParam("uploadId", upload_id);
  QmxResponse response;
  FL_RETURN_IF_ERROR(SendRequest(client, &request, &response));
  response.CloseBody();
  return Status::OK();
}

}  // namespace fl::qmx::tav::api
