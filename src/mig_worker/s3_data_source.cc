/*
 * Prepares an S3 object as a migration source and reads its bytes. NewS3DataSource gets a client,
 * sends a HEAD, translates the headers into upload arguments and records the object's ETag and
 * date as its version. Later readBody calls ask for that version and check the answer against it,
 * so parts read at different times cannot mix two versions of the object. The fields they use are
 * filled before the source is handed out.
 */
#include "mig_worker/s3_data_source.h"

#include <ctime>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// Closes a response stream on every path out of a read.
struct StreamCloser {
  std::shared_ptr<qmx::http::ReadCloser> stream;
  ~StreamCloser() {
    if (stream) stream->Close();
  }
};

}  // namespace

Result<std::shared_ptr<S3Client>> getS3Client(const std::string& ak, const std::string& sk,
                                              const std::string& region,
                                              const std::string& endpoint) {
  // The key holds every value the client is built from, so a changed credential, region or
  // endpoint asks for a different client.
  return ClientMaps::Global().GetOrBuild<S3Client>(
      ClientMaps::MakeKey({"s3", ak, sk, region, endpoint}), [&] {
        return S3Client::New(S3ClientConfig{ak, sk, region, endpoint});
      });
}

// Only a READ grant to the all-users group counts. A grant of another permission to that group, or
// READ to a single user, still gives "private".
std::string S3CannedAclOf(const AclPolicy& policy) {
  for (const AclGrant& g : policy.grants) {
    if (g.grantee_type == "Group" && g.grantee_uri == kS3AllUsersUri && g.permission == "READ") {
      return "public-read";
    }
  }
  return "private";
}

Result<std::unique_ptr<DataSource>> NewS3DataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<S3Client>> client =
      getS3Client(task.SrcAk, task.SrcSk, task.SrcRegion, task.SrcEndpoint);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get s3 client error: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<ObjectHead> head = (*client)->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (!head.ok()) {
    log::WorkerLogger().Warn("[logid:%d] head object error: %s", logid, head.status()).IgnoreError();
    return head.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);

  std::unique_ptr<S3DataSource> ds(new S3DataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.CacheControl = head->cache_control;
  args.ContentDisposition = head->content_disposition;
  args.ContentType = head->content_type;
  for (const auto& [key, value] : head->user_meta) {
    log::WorkerLogger().Debug("[logid:%d] resource user meta %s: %s", logid, key, value);
  }

  // S3 classes are folded into three target classes: ONEZONE_IA becomes "STANDARD_IA", for
  // example, and an absent class becomes "STANDARD". An unknown class ends the task here, before
  // any data is read.
  const std::string& cls = head->storage_class;
  if (cls.empty() || cls == "REDUCED_REDUNDANCY" || cls == "INTELLIGENT_TIERING") {
    args.StorageClass = "STANDARD";
  } else if (cls == "STANDARD_IA" || cls == "ONEZONE_IA") {
    args.StorageClass = "STANDARD_IA";
  } else if (cls == "GLACIER" || cls == "DEEP_ARCHIVE") {
    // Archived objects can be read only while a restored copy exists, so the restore header is
    // checked against the current time.
    if (!RestoreWindowOpen(head->restore, std::time(nullptr))) {
      return Status::Error(Sprintf(
          "source storage class: %s not allow download, it must be retrieved after thawing", cls));
    }
    args.StorageClass = "COLD";
  } else {
    // Named by the object list's class, as users see it there; S3 itself
    // never sends "STANDARD" (the class is absent for standard objects).
    return Status::Error(Sprintf("source storage class: %s not support", task.SrcStorageClass));
  }
  args.ContentLength = head->content_length;

  ds->logId_ = logid;
  ds->bucketName_ = task.SrcBucketName;
  ds->objectName_ = task.SrcObjectName;
  ds->dstAcl_ = task.DstAcl;
  ds->svc_ = *client;
  ds->lastModified_ = head->last_modified;
  ds->version_ = {head->etag, head->last_modified};
  ds->srcStorageClass_ = cls;
  // Must follow the assignments above: it reads dstAcl_, svc_, bucketName_ and objectName_. Its
  // failure fails the whole creation.
  if (Status st = ds->setObjectAcl(); !st.ok()) {
    return Status::Error(st.error_code(), Sprintf("set object acl error: %s", st));
  }
  return std::unique_ptr<DataSource>(std::move(ds));
}

Status S3DataSource::setObjectAcl() {
  // For other settings CannedAcl is left untouched and no ACL request is sent.
  if (dstAcl_ != "SAME_AS_SOURCE") return Status::OK();
  FL_ASSIGN_OR_RETURN(AclPolicy policy, svc_->GetObjectAcl(bucketName_, objectName_));
  args_.CannedAcl = S3CannedAclOf(policy);
  return Status::OK();
}

Result<qmx::Body> S3DataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  // Without an upload id the whole object is read in one request, so no range is sent.
  const std::string range =
      info.uploadId.empty() ? std::string() : RangeText(info.rangeStart, info.rangeEnd);
  Result<ObjectStream> got =
      svc_->GetObject(bucketName_, objectName_, range, IfMatchValue(version_));
  if (!got.ok()) {
    // A changed source is returned unwrapped, so that callers can still recognize it; other errors
    // gain a prefix and keep their code.
    if (Status changed = PinnedReadError(got.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(got.status().error_code(),
                         Sprintf("get source object error: %s", got.status()));
  }
  // Set up before the version check, so that a mismatch there closes the stream as well.
  StreamCloser closer{got->body};
  FL_RETURN_IF_ERROR(CheckAnswerVersion(version_, got->etag, got->last_modified));
  return ReadSizedBody(*got->body, info, dest, got->content_length);
}

}  // namespace fl::mig_worker
