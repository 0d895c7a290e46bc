// ObsDataSource: reads one object from an OBS bucket (source kind 3, "OBS").
//
// Construction heads the object and maps its storage class: none or
// "STANDARD" -> "STANDARD", "WARM" -> "STANDARD_IA", "COLD" -> "COLD" while
// its restored copy is within the restore window (an expiry date written
// with a one-digit day is accepted), every other class refused. There is no
// ACL step: CannedAcl stays empty whatever DstAcl says. User metadata is
// logged, never copied.
//
// Reads: GET, with "Range: bytes=start-end" for a part; the body must hold
// exactly contentLength bytes and the answer must declare that length
// (three-value check); a 206 naming another range than asked fails too.
//
// Threads: see data_source.h. The client comes from ClientMaps and is shared
// by every task with the same keys and endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/obs_client.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached OBS client for (access key, secret key, endpoint), made on a
// miss with a 300-second socket time-out. A client that cannot be made
// fails with "wrong source information, init error: %s".
Result<std::shared_ptr<ObsClient>> getObsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint);

class ObsDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewObsDataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  ObsDataSource() = default;

  uint32_t logId_ = 0;
  std::string bucketName_;
  std::string objectName_;
  std::shared_ptr<ObsClient> obsClient_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  std::string srcStorageClass_;
};

// Errors: the client's ("wrong source information, init error: %s"), the
// metadata call's unchanged (a service error with OBS's code), "source
// storage class: %s not support", "source storage class: COLD not allow
// download, it must be retrieved after thawing".
Result<std::unique_ptr<DataSource>> NewObsDataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
