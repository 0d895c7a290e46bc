// Kodo credentials and the bucket manager's "stat" call, for the Kodo
// source.
//
// The bucket manager sends "GET /stat/<EncodedEntryURI>" to the management
// host with a "Qiniu" (V2) token and an X-Qiniu-Date header, through one
// process-wide keep-alive HTTP client (connect 10 s, response headers 60 s,
// a read that moves nothing for 120 s fails, no redirects). The management
// host is kKodoDefaultManagementHost unless the environment variable
// FL_KODO_RS_HOST names another ("[http[s]://]host[:port]", https when no
// scheme is given); it is read when a bucket manager is made.
//
// Errors of Kodo answers: "[Code: <HTTP status>; Message: <"error" of the
// JSON body>; RequestId: <X-Reqid>]" with an ErrorCode by status: 404, 612
// (no such file) and 631 (no such bucket) kNotFound, 401/403
// kPermissionDenied, 429, 573 and 5xx kUnavailable, other kInvalidArgument.
//
// Threads: credentials and bucket managers are immutable and may be used
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

inline constexpr std::string_view kKodoDefaultManagementHost = "https://rs.qiniuapi.com";
inline constexpr const char* kKodoManagementHostEnv = "FL_KODO_RS_HOST";

// Kodo credentials: the access key and the secret key.
struct KodoMac {
  std::string AccessKey;
  std::string SecretKey;
};

// What "stat" reports of a file.
struct KodoFileInfo {
  int64_t Fsize = 0;
  std::string Hash;
  std::string MimeType;
  int64_t PutTime = 0;  // 100-ns units since the Unix epoch
  // 0 standard, 1 infrequent access, 2 archive, 3 deep archive, 4 archive
  // direct read, 5 intelligent tiering; 0 when the answer omits it.
  int64_t Type = 0;
  int64_t RestoreStatus = 0;  // 1 running, 2 done; 0 when absent
};

// The error of a Kodo answer with status `status`: the "error" text of the
// JSON body `body` (when it has one), `request_id` (X-Reqid).
Status KodoServiceError(int status, std::string_view status_text, std::string_view body,
                        std::string_view request_id);

// The management host of new bucket managers ("scheme://host[:port]"):
// FL_KODO_RS_HOST when set and not empty, else the default. kInvalidArgument
// for a setting that is not "[http[s]://]host[:port]".
Result<std::string> KodoManagementHost();

class KodoBucketManager {
 public:
  // `management_host` is "scheme://host[:port]".
  KodoBucketManager(std::shared_ptr<const KodoMac> mac, std::string management_host);

  // The file's size and type, or the error of the answer (see above) or of
  // the exchange. A 200 answer that is not the stat JSON (no "fsize") fails
  // with kInternal.
  Result<KodoFileInfo> Stat(std::string_view bucket, std::string_view key) const;

  const std::string& management_host() const { return host_; }

 private:
  std::shared_ptr<const KodoMac> mac_;
  std::string host_;
};

// Parses a stat answer body.
Result<KodoFileInfo> ParseKodoStat(std::string_view json);

}  // namespace fl::mig_worker
