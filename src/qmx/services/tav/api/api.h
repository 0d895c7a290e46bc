// The tav object operations and the dispatch function every operation (and
// the control-plane client) sends through.
//
// Each operation builds a request in the store's REST form (path
// "/<bucket>/<key>", shortened to "/<key>" on a bucket host), sends it with
// SendRequest and turns the answer into its result. Errors are client errors
// (argument errors, raised before anything is sent, and transport failures)
// or service errors, both as the core returns them. Operations keep no
// state between calls and may run on many threads at once with one client.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "qmx/core/body.h"
#include "qmx/core/client.h"
#include "qmx/core/request.h"
#include "qmx/services/tav/api/model.h"
#include "utils/status.h"

namespace fl::qmx::tav::api {

// --- Dispatch -------------------------------------------------------------

// True when the host name of `endpoint` (protocol and port left out), lower
// cased, ends with a suffix of DEFAULT_CNAME_LIKE_LIST.
bool IsCnameLikeHost(std::string_view endpoint);

// `path` without its bucket segment: "" stays "", "/photos/2019/a.jpg" gives
// "/2019/a.jpg" and "/photos" gives "/".
std::string GetCnameUri(std::string_view path);

// Points the request at the client's endpoint, drops the bucket segment of
// the path on a bucket host (or when CnameEnabled), and sends it with the
// client. After a client error, or a 500/502/503 (or 400 "Http400") service
// error, a configured BackupEndpoint gets one more send of the same request
// (same request id, headers rebuilt and signed again), whose outcome is
// returned.
Status SendRequest(const Client& client, QmxRequest* request, QmxResponse* response);

// --- Objects --------------------------------------------------------------

// PUT of one object; returns its ETag without quotes. `args` may be null.
// Errors before sending: "PutObject body should not be emtpy", "ContentLength
// %d is bigger than body size %d", "invalid storage class value: <v>",
// "invalid canned acl value: <v>", "MetadataTooLarge".
Result<std::string> PutObject(const Client& client, const std::string& bucket,
                              const std::string& object, const Body* body,
                              const PutObjectArgs* args);

// HEAD of one object: its metadata. A missing object is the service error
// with status 404 and code "NotFound", after a single attempt.
Result<GetObjectMetaResult> GetObjectMeta(const Client& client, const std::string& bucket,
                                          const std::string& object);

// GET of one object. `overrides` (may be null) maps names of
// GET_OBJECT_ALLOWED_RESPONSE_HEADERS to values sent as "response<Name>"
// parameters; other names are ignored. `range`: none, {start} for
// "bytes=start-", or {first, last, ...} for "bytes=first-last". `if_match`
// non-empty is sent as "If-Match" (an ETag, quoted): another version of the
// object is then refused with status 412. The result's Body is the open
// response stream, which the caller reads and closes.
Result<GetObjectResult> GetObject(const Client& client, const std::string& bucket,
                                  const std::string& object,
                                  const std::map<std::string, std::string>* overrides,
                                  std::span<const int64_t> range, const std::string& if_match = {});

// GET ?acl= of one object, decoded from the JSON answer.
Result<GetObjectAclResult> GetObjectAcl(const Client& client, const std::string& bucket,
                                        const std::string& object);

// --- Multipart upload -----------------------------------------------------

// POST ?uploads= with "Content-Type" `content_type` (or
// "application/octet-stream"); `args` may be null. User metadata goes with
// the completion, not here.
Result<InitiateMultipartUploadResult> InitiateMultipartUpload(
    const Client& client, const std::string& bucket, const std::string& object,
    const std::string& content_type, const InitiateMultipartUploadArgs* args);

// PUT ?uploadId=&partNumber= of one part; returns its ETag without quotes.
// Error before sending: "upload part content should not be empty".
Result<std::string> UploadPart(const Client& client, const std::string& bucket,
                               const std::string& object, const std::string& upload_id,
                               int part_number, const Body* body, const UploadPartArgs* args);

// POST ?uploadId= with `body` (the JSON part list) and the user metadata,
// process and CRC32 headers of `args`. Errors before sending: "upload body
// info should not be emtpy", "MetadataTooLarge".
Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
    const Client& client, const std::string& bucket, const std::string& object,
    const std::string& upload_id, const Body* body, const CompleteMultipartUploadArgs& args);

// DELETE ?uploadId=.
Status AbortMultipartUpload(const Client& client, const std::string& bucket,
                            const std::string& object, const std::string& upload_id);

// The JSON body of a completion: {"parts":[{"partNumber":N,"eTag":"..."},...]}
// in the list's order, or {"parts":null} for an empty list.
std::string EncodeCompleteMultipartUploadBody(const CompleteMultipartUploadArgs& args);

}  // namespace fl::qmx::tav::api
