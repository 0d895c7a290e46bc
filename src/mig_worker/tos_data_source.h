// TosDataSource: reads one object from a TOS bucket (source kind 10,
// "TOS").
//
// Construction: the client of the task's endpoint on the cached session of
// (SrcAk, SrcSk, SrcRegion), the bucket handle (name checked before any
// request), HEAD, the class table (STANDARD -> STANDARD, IA -> STANDARD_IA,
// ARCHIVE_FR -> COLD with no restore check; anything else, an absent class
// included, is refused), and under DstAcl "SAME_AS_SOURCE" the object ACL:
// "public-read" when a grant gives READ (or FULL_CONTROL) to the all-users
// group (grantee type "Group", canned "AllUsers"; a public-read-write
// object has it too),
// "private" otherwise.
//
// Reads: GET, with "Range" for a part, answered by a 206 naming exactly that
// range (or a 200 for a range from 0); the body must hold exactly
// contentLength bytes (two-value check).
//
// Threads: see data_source.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/tos_client.h"
#include "utils/status.h"

namespace fl::mig_worker {

class TosDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewTosDataSource(common::TaskInfo& task,
                                                              uint32_t logid);
  TosDataSource(uint32_t logid, TosBucket handle) : logId_(logid), handle_(std::move(handle)) {}

  // The ACL rule; fills args_.CannedAcl under "SAME_AS_SOURCE".
  Status setObjectAcl();

  uint32_t logId_;
  TosBucket handle_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  // Copies of the task's fields that the adapter reads.
  std::string objectName_;
  std::string dstAcl_;
  std::string srcStorageClass_;
};

// The client of `endpoint` on the cached session of (ak, sk, region); a
// client that cannot be made from a cached session is logged and a new
// session is tried. Errors: "new session handle is nil", "get tos client
// from session err: %s".
Result<std::shared_ptr<const TosClient>> getTosClient(const std::string& ak, const std::string& sk,
                                                      const std::string& region,
                                                      const std::string& endpoint, uint32_t logid);

Result<std::unique_ptr<DataSource>> NewTosDataSource(common::TaskInfo& task, uint32_t logid);

// The destination ACL the TOS grants give: "public-read" or "private".
std::string TosCannedAclOf(const TosAclResult& acl);

}  // namespace fl::mig_worker
