/*
 * Turns one FDS object into a source the migration worker can upload from. NewFdsDataSource
 * obtains a cached client, reads the object's metadata once and fills the source with length,
 * headers, version and names; a failed step is logged and returned, so no half-filled source
 * leaves it. readBody then sends one GET per call from that stored state and passes the stream on
 * only after version and range agree with what was recorded. The metadata read has to come first,
 * because its ETag and Last-Modified are what later answers are compared with.
 */
#include "mig_worker/fds_data_source.h"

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

// Names match exactly, case included, so the callers ask in lower case. An absent header and an
// empty one both give an empty string.
std::string Header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

Result<std::shared_ptr<FdsClient>> getFdsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint) {
  // The "fds" tag keeps these keys apart from those of other client kinds in the shared map.
  return ClientMaps::Global().GetOrBuild<FdsClient>(
      ClientMaps::MakeKey({"fds", ak, sk, endpoint}),
      [&]() -> Result<std::shared_ptr<FdsClient>> {
        Result<std::shared_ptr<FdsClient>> c = FdsClient::Make(ak, sk, endpoint);
        if (!c.ok()) {
          return Status::Error(c.status().error_code(),
                               Sprintf("wrong source information, init error: %s", c.status()));
        }
        return c;
      });
}

Result<std::unique_ptr<DataSource>> NewFdsDataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<FdsClient>> client =
      getFdsClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get fds client error: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<std::map<std::string, std::string>> meta =
      (*client)->GetObjectMetadata(task.SrcBucketName, task.SrcObjectName);
  if (!meta.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get object meta error: %s", logid, meta.status())
        .IgnoreError();
    return meta.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);
  Result<int64_t> length = FdsContentLength(*meta);
  if (!length.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] parse Content-Length error: %s", logid, length.status())
        .IgnoreError();
    return length.status();
  }

  // The constructor is private and this function is a friend, so std::make_unique could not call
  // it.
  std::unique_ptr<FdsDataSource> ds(new FdsDataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.ContentLength = *length;
  args.CacheControl = Header(*meta, "cache-control");
  args.ContentType = Header(*meta, "content-type");
  args.ContentMD5 = Header(*meta, "content-md5");
  args.StorageClass = "STANDARD";
  ds->lastModified_ = Header(*meta, "last-modified");
  // Reads lastModified_, which must therefore be set first.
  ds->version_ = {Header(*meta, "etag"), ds->lastModified_};
  ds->logId_ = logid;
  ds->bucketName_ = task.SrcBucketName;
  ds->objectName_ = task.SrcObjectName;
  ds->fdsClient_ = *client;
  return std::unique_ptr<DataSource>(std::move(ds));
}

Result<qmx::Body> FdsDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  std::string range;
  // An empty uploadId means a whole read: the range stays empty and the range check below is
  // skipped.
  if (!info.uploadId.empty()) range = RangeText(info.rangeStart, info.rangeEnd);
  Result<qmx::http::Response> res = fdsClient_->GetObject(bucketName_, objectName_, range);
  if (!res.ok()) {
    return Status::Error(res.status().error_code(),
                         Sprintf("get source object error: %s", res.status()));
  }
  // Set up before the first check, so a refused answer has its stream closed too.
  StreamCloser closer{res->Body()};
  // The service has no conditional read: the answer must name the version
  // the metadata read saw.
  FL_RETURN_IF_ERROR(
      CheckAnswerVersion(version_, res->GetHeader("ETag"), res->GetHeader("Last-Modified")));
  if (!range.empty()) {
    // The two-value check catches extra bytes, not a shifted range of the
    // right length: a whole-object 200 holds the asked-for bytes only when
    // the range starts at 0, and a 206 must name the asked-for range.
    const std::string content_range = res->GetHeader("Content-Range");
    // Asked for 100-199, a 206 with "bytes 100-199/500" passes, "bytes 0-99/500" fails, and a 200
    // fails because its byte 0 is not byte 100. A 206 without Content-Range is accepted on its
    // status alone.
    const bool exact =
        res->StatusCode() == 206
            ? content_range.empty() ||
                  content_range.starts_with(Sprintf("bytes %d-%d/", info.rangeStart, info.rangeEnd))
            : info.rangeStart == 0;
    if (!exact) {
      return Status::Error(
          ErrorCode::kInvalidArgument,
          Sprintf("get source object error: asked %s, answered %s%s", range, res->StatusText(),
                  content_range.empty() ? std::string() : ", Content-Range " + content_range));
    }
  }
  return ReadSizedBody(*res->Body(), info, dest, kTwoValueCheck);
}

}  // namespace fl::mig_worker
