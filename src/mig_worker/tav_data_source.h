// TavDataSource: reads one object from a tav bucket (source kind 8, "TAV"),
// through the same store client the worker writes with; and getTavClient,
// the cached constructor of store clients that the migration task also uses
// for its destination client.
//
// Threads: see data_source.h. The client comes from ClientMaps and is shared
// by every task with the same keys and endpoint, source and destination
// alike.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "qmx/services/tav/client.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached store client for (access key, secret key, endpoint): made with
// redirects disabled on a miss. Errors carry the constructor's text, such as
// "accessKeyId should not be empty".
Result<std::shared_ptr<qmx::tav::Client>> getTavClient(const std::string& ak, const std::string& sk,
                                                       const std::string& endpoint);

class TavDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewTavDataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  TavDataSource() = default;
  // The ACL rule under DstAcl "SAME_AS_SOURCE": "public-read" when a grant
  // to exactly the grantee "*" includes "READ"; an object without its own
  // ACL ("ObjectAclNotExists") is no error. Never writes "private".
  Status SetObjectAcl();

  uint32_t logId_ = 0;
  std::shared_ptr<qmx::tav::Client> tavClient_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  // Copies of the task's names the reads need.
  std::string bucket_;
  std::string object_;
  std::string dstAcl_;
  std::string srcStorageClass_;
};

// Heads the object, maps its class, applies the ACL rule. Errors as listed
// in the adapter's failure table: the store's own error for the client and
// HEAD, "source storage class: %s not support", "source storage class: %s
// not allow download, it must be retrieved after thawing", "set object acl
// error: %s".
Result<std::unique_ptr<DataSource>> NewTavDataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
