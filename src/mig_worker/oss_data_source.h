// OssDataSource: reads one object from an OSS bucket (source kind 2,
// "OSS") through a bucket handle shared by every task with the same keys,
// endpoint and bucket.
//
// Construction heads the object, carries its Cache-Control,
// Content-Disposition, Content-Type and Content-Md5, maps its storage class
// ("Standard" -> STANDARD, "IA" -> STANDARD_IA, "Archive" -> COLD inside a
// restore window; anything else, a missing class included, is refused) and,
// under DstAcl "SAME_AS_SOURCE", reads the object's own ACL. Reads check
// the two-value length rule.
//
// Threads: see data_source.h; the record is only read after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/oss_client.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached OSS client for (ak, sk, endpoint); built on a miss. Errors:
// "wrong source information, init error: %s".
Result<std::shared_ptr<OssClient>> getOssClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint);

// The cached bucket handle for (ak, sk, endpoint, bucket); built on a miss
// from getOssClient and the bucket-name check. Errors: "wrong source
// information, init error: %s" (a client error is thus wrapped twice).
Result<std::shared_ptr<OssBucket>> getOssBucket(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const std::string& bucket);

class OssDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewOssDataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  OssDataSource() = default;
  // Under DstAcl "SAME_AS_SOURCE": "public-read" for an object ACL of
  // "public-read" or "public-read-write", "private" for any other value
  // ("default", following the bucket, included).
  Status SetObjectAcl();

  uint32_t logId_ = 0;
  std::shared_ptr<OssBucket> ossBucket_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  // Copies of the task's fields the record needs.
  std::string objectName_;
  std::string dstAcl_;
  std::string srcStorageClass_;
};

// Errors: the bucket-handle error; the OSS error of the HEAD, unchanged;
// the Content-Length parse error; "source storage class: %s not support";
// "source storage class: %s not allow download, it must be retrieved after
// thawing"; "set object acl error: %s".
Result<std::unique_ptr<DataSource>> NewOssDataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
