// CosDataSource: reads one object from a COS bucket (source kind 1, "COS")
// through a client bound to the bucket URL, shared by every task with the
// same keys and endpoint.
//
// The endpoint arrives as the bucket URL: the worker puts the bucket name
// in front of "cos" before the adapter is built, and the adapter uses it
// unchanged. Construction heads the object, carries its Cache-Control,
// Content-Disposition and Content-Type, maps its storage class (none,
// STANDARD, MAZ_STANDARD -> STANDARD; STANDARD_IA, MAZ_STANDARD_IA ->
// STANDARD_IA; ARCHIVE, DEEP_ARCHIVE -> COLD inside a restore window;
// anything else refused) and, under DstAcl "SAME_AS_SOURCE", reads the
// object's grants. Reads check the three-value length rule.
//
// Threads: see data_source.h; the record is only read after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/task.h"
#include "mig_worker/cos_client.h"
#include "mig_worker/data_source.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached COS client for (ak, sk, endpoint); built on a miss. Errors:
// "parse source endpoint error: %s", "wrong source information".
Result<std::shared_ptr<CosClient>> getCosClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint);

// The ACL rule over an object's grants: "public-read" when a grant's
// grantee has an empty ID and an empty display name and its permission is
// exactly "READ" (a group grant); "private" otherwise. A grant without a
// grantee or a permission does not count.
std::string CosCannedAcl(const std::vector<CosGrant>& grants);

class CosDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewCosDataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  CosDataSource() = default;
  Status SetObjectAcl();

  uint32_t logId_ = 0;
  std::shared_ptr<CosClient> cosClient_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  // Copies of the task's fields the record needs.
  std::string objectName_;
  std::string dstAcl_;
  std::string srcStorageClass_;
};

// Errors: the client error; the COS error of the HEAD, unchanged; the
// Content-Length parse error; "source storage class: %s not support";
// "source storage class: %s not allow download, it must be retrieved after
// thawing"; "set object acl error: %s".
Result<std::unique_ptr<DataSource>> NewCosDataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
