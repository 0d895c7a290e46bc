/*
 * Opens one TOS object as a copy source and serves its bytes, whole or in parts. NewTosDataSource
 * gets a client on a cached session, binds the bucket, sends a HEAD and turns its answer into
 * upload arguments, then reads the ACL if the task asks for it; a failure in any of these steps
 * returns a status and no source. The HEAD's ETag and Last-Modified are kept as the version, and
 * readBody holds each later GET to them, so that parts read at different times belong to one state
 * of the object.
 */
#include "mig_worker/tos_data_source.h"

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

// A part read accepts only the asked-for bytes: a 206 whose Content-Range
// (when given) names exactly that range, or a 200 (the whole object, which
// the length check then holds to the range) for a range from offset 0.
Status CheckRangeAnswer(int status, std::string_view content_range, const TavUploadInfo& info,
                        const std::string& object_name) {
  if (info.uploadId.empty()) return Status::OK();
  // The closing "/" stops a prefix match on a longer number: for the range 0 to 9, "bytes 0-9/"
  // accepts "bytes 0-9/500" but not "bytes 0-99/500".
  const std::string want = Sprintf("bytes %d-%d/", info.rangeStart, info.rangeEnd);
  if (status == 206 && (content_range.empty() || content_range.starts_with(want))) {
    return Status::OK();
  }
  // From any other offset a 200 must be refused, since its body starts at byte 0 and would put the
  // wrong bytes into the part.
  if (status == 200 && info.rangeStart == 0) return Status::OK();
  return Status::Error(
      ErrorCode::kInvalidArgument,
      Sprintf(
          "source object: %s answered Range %s with http status %d%s", object_name,
          RangeText(info.rangeStart, info.rangeEnd), status,
          content_range.empty() ? std::string() : ", Content-Range " + std::string(content_range)));
}

}  // namespace

Result<std::shared_ptr<const TosClient>> getTosClient(const std::string& ak, const std::string& sk,
                                                      const std::string& region,
                                                      const std::string& endpoint, uint32_t logid) {
  // The endpoint is left out of the key, so tasks on different endpoints share one session and its
  // connection pool. The secret key is part of it, so a changed secret gets a new session.
  const std::string key = ClientMaps::MakeKey({"tos-session", ak, sk, region});
  if (std::shared_ptr<TosSession> cached = ClientMaps::Global().Load<TosSession>(key)) {
    Result<std::shared_ptr<const TosClient>> client = NewTosClient(cached, endpoint);
    if (client.ok()) return client;
    log::WorkerLogger()
        .Warn("[logid:%d] get tos client from session err: %s", logid, client.status())
        .IgnoreError();
  }
  std::shared_ptr<TosSession> session = TosSession::New(ak, sk, region);
  if (!session) return Status::Error(ErrorCode::kInvalidArgument, "new session handle is nil");
  // The session does not depend on the endpoint, so it is stored before the endpoint is checked
  // and stays usable for other tasks when this one is refused.
  ClientMaps::Global().Store<TosSession>(key, session);
  Result<std::shared_ptr<const TosClient>> client = NewTosClient(session, endpoint);
  if (!client.ok()) {
    return Status::Error(client.status().error_code(),
                         Sprintf("get tos client from session err: %s", client.status()));
  }
  return client;
}

// The first matching grant decides. An empty list gives "private", and so does a grant to
// "AuthenticatedUsers" or a lone WRITE to all users.
std::string TosCannedAclOf(const TosAclResult& acl) {
  for (const TosGrant& g : acl.Grants) {
    // What TOS reports for a public object (public-read and
    // public-read-write alike): READ granted to all users (or FULL_CONTROL,
    // which includes it). Grants never carry canned-ACL names, so those are
    // not looked for.
    if (g.GranteeType == "Group" && g.GranteeCanned == "AllUsers" &&
        (g.Permission == "READ" || g.Permission == "FULL_CONTROL")) {
      return "public-read";
    }
  }
  return "private";
}

Result<std::unique_ptr<DataSource>> NewTosDataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<const TosClient>> client =
      getTosClient(task.SrcAk, task.SrcSk, task.SrcRegion, task.SrcEndpoint, logid);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get tos client err: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<TosBucket> handle = NewTosBucket(*client, task.SrcBucketName);
  if (!handle.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get bucket handle err: %s", logid, handle.status())
        .IgnoreError();
    return handle.status();
  }
  Result<TosHeadResult> head = handle->HeadObject(task.SrcObjectName);
  if (!head.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] tos head object: %s occur err: %s", logid, task.SrcObjectName,
              head.status())
        .IgnoreError();
    return head.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);

  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not. The handle is moved out here, so later requests must go through ds.
  std::unique_ptr<TosDataSource> ds(new TosDataSource(logid, std::move(*handle)));
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.CacheControl = head->CacheControl;
  args.ContentDisposition = head->ContentDisposition;
  args.ContentType = head->ContentType;
  args.ContentMD5 = head->ContentMD5;
  args.ContentLength = head->ContentLength;
  // User metadata is logged and does not enter args.
  for (const auto& [key, value] : head->UserMeta) {
    log::WorkerLogger().Debug("[logid:%d] resource user meta %s: %s", logid, key, value);
  }
  const std::string& cls = head->StorageClass;
  if (cls == "STANDARD") {
    args.StorageClass = "STANDARD";
  } else if (cls == "IA") {
    args.StorageClass = "STANDARD_IA";
  } else if (cls == "ARCHIVE_FR") {
    args.StorageClass = "COLD";
  } else {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("source storage class: %s not support", cls));
  }
  ds->lastModified_ = head->LastModified;
  // Must be set before the first read: readBody derives its If-Match value and its check of the
  // answer from this pair.
  ds->version_ = {head->ETag, head->LastModified};
  ds->objectName_ = task.SrcObjectName;
  ds->dstAcl_ = task.DstAcl;
  // This is the class named by the task, which getMeta returns beside args_; the class from the
  // HEAD lives on in args_.StorageClass, already mapped.
  ds->srcStorageClass_ = task.SrcStorageClass;
  // Has to follow the assignments above, because it reads dstAcl_ and objectName_. With dstAcl_
  // still empty it would return OK without asking for the ACL.
  if (Status st = ds->setObjectAcl(); !st.ok()) {
    return Status::Error(st.error_code(), Sprintf("set object acl err: %s", st));
  }
  return std::unique_ptr<DataSource>(std::move(ds));
}

Status TosDataSource::setObjectAcl() {
  // For any other value CannedAcl keeps its default and no request is sent.
  if (dstAcl_ != "SAME_AS_SOURCE") return Status::OK();
  log::WorkerLogger().Debug("[logid:%d] start to get object %s acl", logId_, objectName_);
  FL_ASSIGN_OR_RETURN(TosAclResult acl, handle_.GetObjectAcl(objectName_));
  std::string canned = TosCannedAclOf(acl);
  log::WorkerLogger().Trace("[logid:%d] object %s acl is %s", logId_, objectName_, canned);
  args_.CannedAcl = std::move(canned);
  return Status::OK();
}

Result<qmx::Body> TosDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  std::optional<std::pair<int64_t, int64_t>> range;
  // An empty uploadId means a read of the whole object, sent without a Range. Both ends are
  // inclusive: 0 to 1048575 asks for 1048576 bytes.
  if (!info.uploadId.empty()) range = std::make_pair(info.rangeStart, info.rangeEnd);
  Result<TosGetResult> got = handle_.GetObject(objectName_, range, IfMatchValue(version_));
  if (!got.ok()) {
    // A changed source is returned as it is, ahead of the general case, which would put it in a
    // new status with a text prefix.
    if (Status changed = PinnedReadError(got.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(got.status().error_code(),
                         Sprintf("get source object body error: %s", got.status()));
  }
  // Declared before the checks so that their early returns close the stream too; on the last line
  // the body is read before the destructor runs.
  StreamCloser closer{got->Body};
  // The answer's own ETag and Last-Modified are compared as well, so the pin does not rest on the
  // server honouring If-Match alone.
  FL_RETURN_IF_ERROR(CheckAnswerVersion(version_, got->ETag, got->LastModified));
  FL_RETURN_IF_ERROR(CheckRangeAnswer(got->StatusCode, got->ContentRange, info, objectName_));
  return ReadSizedBody(*got->Body, info, dest, kTwoValueCheck);
}

}  // namespace fl::mig_worker
