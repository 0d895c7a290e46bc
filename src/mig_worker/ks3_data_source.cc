/*
 * Opens a KS3 object as a migration source and serves reads of it. NewKs3DataSource gets a cached
 * client, sends one HEAD, copies the metadata, checks the storage class and settles the ACL; a
 * failure in any of these steps returns an error and no data source. The ETag and modification
 * time from that HEAD are kept as the version, and readBody holds each later read to it, so parts
 * of different versions are not mixed in one copy.
 */
#include "mig_worker/ks3_data_source.h"

#include <ctime>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/process_globals.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// 1 << 20 is 1048576 bytes, the limit given to ReadAll because the ACL document is held in memory
// whole.
constexpr int64_t kMaxAclBody = 1 << 20;

// Closes a response stream on every path out of a read.
struct StreamCloser {
  // May be null, in which case nothing is closed.
  std::shared_ptr<qmx::http::ReadCloser> stream;
  ~StreamCloser() {
    if (stream) stream->Close();
  }
};

}  // namespace

Result<std::shared_ptr<Ks3Client>> getKs3Client(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint) {
  const std::string region = Ks3RegionOfEndpoint(endpoint);
  // Both keys are part of the cache key, so a task with a changed secret gets its own client
  // instead of one signing with the old secret. The "ks3" tag keeps these entries apart from those
  // of other client kinds.
  return ClientMaps::Global().GetOrBuild<Ks3Client>(
      ClientMaps::MakeKey({"ks3", ak, sk, region, endpoint}),
      [&] { return Ks3Client::New(Ks3ClientConfig{ak, sk, region, endpoint}); });
}

Result<std::unique_ptr<DataSource>> NewKs3DataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<Ks3Client>> client = getKs3Client(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get ks3 client error: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<ObjectHead> head = (*client)->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (!head.ok()) {
    log::WorkerLogger().Warn("[logid:%d] head object error: %s", logid, head.status()).IgnoreError();
    return head.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);

  std::unique_ptr<Ks3DataSource> ds(new Ks3DataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.CacheControl = head->cache_control;
  args.ContentDisposition = head->content_disposition;
  args.ContentType = head->content_type;
  // User metadata is only logged; it does not reach args_.
  for (const auto& [key, value] : head->user_meta) {
    log::WorkerLogger().Debug("[logid:%d] resource user meta %s: %s", logid, key, value);
  }
  args.ContentLength = head->content_length;
  ds->lastModified_ = head->last_modified;
  ds->version_ = {head->etag, head->last_modified};

  // The class comes from the task, not from the HEAD answer, and a value outside these three is
  // refused.
  const std::string& cls = task.SrcStorageClass;
  if (cls == "STANDARD" || cls == "STANDARD_IA") {
    args.StorageClass = cls;
  } else if (cls == "ARCHIVE") {
    // An archived object can be read only while its restored copy is available, so the restore
    // state from the HEAD is compared with the current time.
    if (!RestoreWindowOpen(head->restore, std::time(nullptr))) {
      return Status::Error(Sprintf(
          "source storage class: %s not allow download, it must be retrieved after thawing", cls));
    }
    // Only args_ says COLD; srcStorageClass_ below still receives "ARCHIVE" from the task.
    args.StorageClass = "COLD";
    log::WorkerLogger().Trace("[logid:%d] ks3 change archive file to cold file", logid);
  } else {
    return Status::Error(Sprintf("source storage class: %s not support", cls));
  }

  // These fields must be set before setObjectAcl runs, since it reads the client, bucket, object,
  // keys and dstAcl_ from the object.
  ds->logId_ = logid;
  ds->ks3Client_ = *client;
  ds->bucket_ = task.SrcBucketName;
  ds->object_ = task.SrcObjectName;
  ds->ak_ = task.SrcAk;
  ds->sk_ = task.SrcSk;
  ds->dstAcl_ = task.DstAcl;
  ds->srcStorageClass_ = task.SrcStorageClass;
  if (Status st = ds->setObjectAcl(); !st.ok()) {
    return Status::Error(st.error_code(), Sprintf("set object acl error: %s", st));
  }
  return std::unique_ptr<DataSource>(std::move(ds));
}

Status Ks3DataSource::setObjectAcl() {
  // With any other setting no request is sent and CannedAcl is left untouched.
  if (dstAcl_ != "SAME_AS_SOURCE") return Status::OK();
  qmx::http::Client* http = HttpClient();
  if (http == nullptr) {
    return Status::Error(ErrorCode::kInternal, "the worker's HTTP client is not set up");
  }
  // The request goes with the endpoint's own scheme (its signature must not
  // cross the network in clear when the endpoint says https) and to its
  // port; the key is escaped as a path, exactly as it is signed.
  const StoreEndpoint& ep = ks3Client_->endpoint();
  // The date is taken once and used for both signature and header; two clock readings could fall
  // in different seconds and make the signature invalid.
  const std::string date = Ks3AclDate(std::time(nullptr));
  FL_ASSIGN_OR_RETURN(std::string signature, ks3SignForGetAcl(sk_, bucket_, object_, date));
  qmx::http::Request req;
  req.SetProtocol(ep.scheme);
  req.SetHost(Sprintf("%s.%s", bucket_, ep.host));
  req.SetMethod("GET");
  req.SetRawTarget(Ks3ObjectPath(object_) + "?acl");
  req.SetHeader("Date", date);
  req.SetHeader("Authorization", Sprintf("KSS %s:%s", ak_, signature));
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, http->Execute(req));
  StreamCloser closer{res.Body()};
  // The status is not examined: an error document decodes to no grants.
  FL_ASSIGN_OR_RETURN(std::string body, qmx::http::ReadAll(*res.Body(), kMaxAclBody));
  FL_ASSIGN_OR_RETURN(AclPolicy policy, ParseAclPolicy(body));
  // The result stays private unless a grant below proves public reading.
  std::string acl = "private";
  for (const AclGrant& g : policy.grants) {
    log::WorkerLogger().Debug("[logid:%d] object %s information,ID:%s,name:%s,permission:%s",
                              logId_, object_, g.grantee_id, g.grantee_display_name,
                              g.permission);
    // A grantee with neither ID nor name is taken as everyone. An owner's FULL_CONTROL grant
    // followed by a nameless READ gives "public-read"; a nameless grant of another permission does
    // not.
    if (g.grantee_id.empty() && g.grantee_display_name.empty() && g.permission == "READ") {
      acl = "public-read";
      break;
    }
  }
  log::WorkerLogger().Info("[logid:%d] object %s acl: %s", logId_, object_, acl);
  args_.CannedAcl = acl;
  return Status::OK();
}

Result<qmx::Body> Ks3DataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  // An empty uploadId means the object is read in one piece, so no Range is sent; otherwise only
  // this part's bytes are requested.
  const std::string range =
      info.uploadId.empty() ? std::string() : RangeText(info.rangeStart, info.rangeEnd);
  Result<ObjectStream> got = ks3Client_->GetObject(bucket_, object_, range, IfMatchValue(version_));
  if (!got.ok()) {
    // A changed source is returned as it is, before the general wrapping below, which builds a new
    // status from just the code and text; callers can then still recognise it.
    if (Status changed = PinnedReadError(got.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(got.status().error_code(),
                         Sprintf("get source object error: %s", got.status()));
  }
  StreamCloser closer{got->body};
  // The answer's own ETag and time are compared before any byte is read into dest, in addition to
  // the If-Match condition sent. The closer above already covers this early return.
  FL_RETURN_IF_ERROR(CheckAnswerVersion(version_, got->etag, got->last_modified));
  return ReadSizedBody(*got->body, info, dest, got->content_length);
}

}  // namespace fl::mig_worker
