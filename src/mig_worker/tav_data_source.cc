/*
 * Opens an object of a tav bucket as a migration source. NewTavDataSource takes a cached client,
 * heads the object, turns the answer into upload arguments and applies the ACL rule, and a failure
 * in any of these steps means no source is returned. The ETag and Last-Modified of that HEAD
 * become version_, which readBody sends as a condition and compares with the answer, so that parts
 * read at different times belong to one version of the object.
 */
#include "mig_worker/tav_data_source.h"

#include <array>
#include <ctime>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "qmx/services/tav/api/api.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr std::string_view kUserMetaPrefix = "X-Tav-Meta-";

// Closes a response stream on every path out of a read.
struct StreamCloser {
  // May be null, since readBody sets up the closer before it checks that there is a body.
  std::shared_ptr<qmx::http::ReadCloser> stream;
  ~StreamCloser() {
    if (stream) stream->Close();
  }
};

}  // namespace

Result<std::shared_ptr<qmx::tav::Client>> getTavClient(const std::string& ak, const std::string& sk,
                                                       const std::string& endpoint) {
  // The key holds each value the builder uses, so tasks that differ in a key, the secret or the
  // endpoint do not get each other's client.
  return ClientMaps::Global().GetOrBuild<qmx::tav::Client>(
      ClientMaps::MakeKey({"tav", ak, sk, endpoint}),
      [&]() -> Result<std::shared_ptr<qmx::tav::Client>> {
        qmx::tav::TavClientConfiguration cfg;
        cfg.Ak = ak;
        cfg.Sk = sk;
        cfg.Endpoint = endpoint;
        cfg.RedirectDisabled = true;
        return qmx::tav::NewClientWithConfig(cfg);
      });
}

Result<std::unique_ptr<DataSource>> NewTavDataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<qmx::tav::Client>> client =
      getTavClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get tav client error: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<qmx::tav::api::GetObjectMetaResult> meta =
      qmx::tav::api::GetObjectMeta(**client, task.SrcBucketName, task.SrcObjectName);
  if (!meta.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] head object error: %s", logid, meta.status())
        .IgnoreError();
    return meta.status();
  }
  // Plain new, because the constructor is private and std::make_unique could not reach it; this
  // function is a friend.
  std::unique_ptr<TavDataSource> ds(new TavDataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.CacheControl = meta->CacheControl;
  args.ContentDisposition = meta->ContentDisposition;
  args.ContentType = meta->ContentType;
  args.ContentLength = meta->ContentLength;
  args.ContentMD5 = meta->ContentMD5;
  if (meta->UserMeta) {
    for (const auto& [key, value] : *meta->UserMeta) {
      if (key.starts_with(kUserMetaPrefix)) {
        log::WorkerLogger().Debug("[logid:%d] resource user meta %s: X-Tav-Meta-%s", logid, key,
                                  value);
      }
    }
  }
  // The class that decides is the one the HEAD reports. The task's SrcStorageClass is only stored
  // further down, for getMeta to return.
  const std::string& cls = meta->StorageClass;
  if (cls.empty() || cls == "STANDARD") {
    args.StorageClass = "STANDARD";
  } else if (cls == "STANDARD_IA" || cls == "COLD") {
    args.StorageClass = cls;
  } else if (cls == "ARCHIVE") {
    // An archived object can be read only while a restored copy exists, so the window is tested
    // against the present time. When it is open the upload class becomes COLD, not ARCHIVE.
    if (!RestoreWindowOpen(meta->QmxRestore, std::time(nullptr))) {
      return Status::Error(Sprintf(
          "source storage class: %s not allow download, it must be retrieved after thawing", cls));
    }
    args.StorageClass = "COLD";
  } else {
    return Status::Error(Sprintf("source storage class: %s not support", cls));
  }
  ds->lastModified_ = meta->LastModified;
  // The ETag is put in quotes, the form If-Match uses, and readBody quotes the answer's ETag the
  // same way so that both sides compare alike. An empty ETag stays empty instead of becoming a
  // pair of quotes.
  ds->version_ = {meta->ETag.empty() ? std::string() : "\"" + meta->ETag + "\"",
                  meta->LastModified};
  ds->logId_ = logid;
  ds->tavClient_ = *client;
  ds->bucket_ = task.SrcBucketName;
  ds->object_ = task.SrcObjectName;
  ds->dstAcl_ = task.DstAcl;
  ds->srcStorageClass_ = task.SrcStorageClass;
  // Has to come after the assignments above, since it uses the client, bucket, object and dstAcl_
  // of the new source.
  if (Status st = ds->SetObjectAcl(); !st.ok()) {
    return Status::Error(st.error_code(), Sprintf("set object acl error: %s", st));
  }
  return std::unique_ptr<DataSource>(std::move(ds));
}

Status TavDataSource::SetObjectAcl() {
  if (dstAcl_ != "SAME_AS_SOURCE") return Status::OK();
  Result<qmx::tav::api::GetObjectAclResult> acl =
      qmx::tav::api::GetObjectAcl(*tavClient_, bucket_, object_);
  if (!acl.ok()) {
    // The case is told by searching the status text, so it relies on the store's code name being
    // part of ToString.
    if (acl.status().ToString().find("ObjectAclNotExists") != std::string::npos) {
      return Status::OK();
    }
    return acl.status();
  }
  for (const qmx::tav::api::GrantType& grant : acl->AccessControlList) {
    // A grant that lists no grantee or several is passed over, even when one of them is "*".
    if (grant.Grantee.size() != 1 || grant.Grantee[0].Id != "*") continue;
    for (const std::string& perm : grant.Permission) {
      if (perm == "READ") args_.CannedAcl = "public-read";
    }
  }
  return Status::OK();
}

Result<qmx::Body> TavDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  const std::array<int64_t, 2> range = {info.rangeStart, info.rangeEnd};
  std::span<const int64_t> range_arg;
  // An upload id marks a part of a multipart upload, and only then is a range passed. Otherwise
  // range_arg stays empty and the whole object is asked for. The span points into range, which
  // must live until GetObject returns.
  if (!info.uploadId.empty()) range_arg = range;
  Result<qmx::tav::api::GetObjectResult> got = qmx::tav::api::GetObject(
      *tavClient_, bucket_, object_, nullptr, range_arg, IfMatchValue(version_));
  if (!got.ok()) {
    // A changed source is returned as it is, without the prefix added below, so that
    // IsSourceChanged can still tell it from other failures.
    if (Status changed = PinnedReadError(got.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(got.status().error_code(),
                         Sprintf("get source object error: %s", got.status()));
  }
  // Set up before the version check, so that a mismatch there closes the stream as well.
  StreamCloser closer{got->Body};
  FL_RETURN_IF_ERROR(CheckAnswerVersion(
      version_, got->ETag.empty() ? std::string() : "\"" + got->ETag + "\"", got->LastModified));
  if (!got->Body) return Status::Error(ErrorCode::kInternal, "get source object error: no body");
  return ReadSizedBody(*got->Body, info, dest, got->ContentLength);
}

}  // namespace fl::mig_worker
