// S3DataSource: reads one object from an Amazon S3 bucket or an
// S3-compatible store (source kind 6, "S3"), through the cached S3Client of
// the task's keys, region and endpoint (s3_client.h).
//
// Construction heads the object, maps its class (absent, REDUCED_REDUNDANCY,
// INTELLIGENT_TIERING -> STANDARD; STANDARD_IA, ONEZONE_IA -> STANDARD_IA;
// GLACIER, DEEP_ARCHIVE -> COLD while restored; anything else refused) and,
// under DstAcl "SAME_AS_SOURCE", reads the object ACL: "public-read" when a
// grant to the AllUsers group has permission READ, "private" otherwise.
// Reads use GET with "Range" for parts and the three-value length check,
// pinned to the HEAD's ETag with "If-Match" (signed).
//
// Threads: see data_source.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/s3_client.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached S3 client for (access key, secret key, region, endpoint); built
// on a miss. Errors: "wrong source information, init error: %s".
Result<std::shared_ptr<S3Client>> getS3Client(const std::string& ak, const std::string& sk,
                                              const std::string& region,
                                              const std::string& endpoint);

// The URI of S3's predefined group of all users.
inline constexpr std::string_view kS3AllUsersUri = "http://acs.amazonaws.com/groups/global/AllUsers";

// The ACL rule of the S3 source: "public-read" when some grant goes to the
// group AllUsers (type "Group", that URI) with permission "READ", else
// "private".
std::string S3CannedAclOf(const AclPolicy& policy);

class S3DataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewS3DataSource(common::TaskInfo& task,
                                                             uint32_t logid);
  S3DataSource() = default;
  // Under dstAcl_ "SAME_AS_SOURCE" reads the object ACL into args_.CannedAcl.
  Status setObjectAcl();

  uint32_t logId_ = 0;
  std::string bucketName_;
  std::string objectName_;
  std::string dstAcl_;
  std::shared_ptr<S3Client> svc_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  std::string srcStorageClass_;
};

// Errors: the client's error (after "[logid:%d] get s3 client error: %s"),
// the HEAD error unchanged (after "[logid:%d] head object error: %s"),
// "source storage class: %s not allow download, it must be retrieved after
// thawing" (the HEAD class), "source storage class: %s not support" (the
// task's SrcStorageClass), "set object acl error: %s".
Result<std::unique_ptr<DataSource>> NewS3DataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
