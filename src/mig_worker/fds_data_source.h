// FdsDataSource: reads one object from an FDS bucket (source kind 5, "FDS").
//
// Construction reads the object's metadata; every object goes to the
// destination as "STANDARD" whatever class FDS keeps it in. Cache-Control,
// Content-Type and Content-MD5 are carried; Content-Disposition and user
// metadata are not (and user metadata is not logged). There is no ACL step:
// CannedAcl stays empty whatever DstAcl says.
//
// Reads: GET, with "Range: bytes=start-end" for a part; the stream must
// deliver exactly contentLength bytes (two-value check: a server that
// ignores Range fails the part on the bytes it sends past the range).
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
#include "mig_worker/fds_client.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The cached FDS client for (access key, secret key, endpoint). An unusable
// endpoint fails with "wrong source information, init error: %s".
Result<std::shared_ptr<FdsClient>> getFdsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint);

class FdsDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {"STANDARD", args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewFdsDataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  FdsDataSource() = default;

  uint32_t logId_ = 0;
  std::string bucketName_;
  std::string objectName_;
  std::shared_ptr<FdsClient> fdsClient_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
};

// Errors: the client's, the metadata call's unchanged (a service error), the
// content-length parse error.
Result<std::unique_ptr<DataSource>> NewFdsDataSource(common::TaskInfo& task, uint32_t logid);

}  // namespace fl::mig_worker
