// Ks3DataSource: reads one object from a Kingsoft Cloud KS3 bucket (source
// kind 7, "KS3"), through the cached Ks3Client of the task's keys, the
// endpoint's region and the endpoint (ks3_client.h).
//
// The destination class comes from the task's SrcStorageClass (the object
// list's class), not from the store: STANDARD and STANDARD_IA map to
// themselves, ARCHIVE to COLD while a restored copy exists, anything else is
// refused. Under DstAcl "SAME_AS_SOURCE" the object ACL is read with a
// request of the adapter's own, signed "KSS", sent through the worker's plain
// HTTP client with the endpoint's scheme; a grant whose grantee has neither
// ID nor display name with permission READ gives "public-read", anything
// else (an error document included) "private".
//
// Threads: see data_source.h. The ACL request runs once, in construction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/ks3_client.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached KS3 client for (access key, secret key, region of the
// endpoint, endpoint); built on a miss. Error: "wrong source information".
Result<std::shared_ptr<Ks3Client>> getKs3Client(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint);

class Ks3DataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewKs3DataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  Ks3DataSource() = default;
  // Under DstAcl "SAME_AS_SOURCE" reads the object ACL into args_.CannedAcl.
  Status setObjectAcl();

  uint32_t logId_ = 0;
  std::shared_ptr<Ks3Client> ks3Client_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  // Copies of the task's fields the ACL step and the reads use.
  std::string bucket_;
  std::string object_;
  std::string ak_;
  std::string sk_;
  std::string dstAcl_;
  std::string srcStorageClass_;
};

// Errors: "wrong source information" (after "[logid:%d] get ks3 client
// error: %s"), the HEAD error unchanged (after "[logid:%d] head object error:
// %s"), "source storage class: %s not allow download, it must be retrieved
// after thawing" and "source storage class: %s not support" (both naming
// SrcStorageClass), "set object acl error: %s".
Result<std::unique_ptr<DataSource>> NewKs3DataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
