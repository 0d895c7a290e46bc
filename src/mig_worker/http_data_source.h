// HttpDataSource: reads one object from a plain HTTP(S) URL (source kind 9,
// "HTTP"), through the worker's plain HTTP client (no connection reuse,
// configured connect time-out, at most 10 redirects, no overall time-out).
//
// Construction probes the URL with a GET whose body is closed unread; the
// declared length becomes the object's length. Any status other than 2xx
// fails: 404 with "source object: %s not exits", every other with "source
// object: %s answered HTTP status %d (%s)", so an error page is never
// copied as the object.
//
// Reads: a whole read (empty uploadId) takes the body; a part read sends
// "Range: bytes=start-end" and accepts only the requested bytes: a 206
// whose Content-Range names exactly that range, or a 200 when the range is
// the whole object; then the body must hold exactly contentLength bytes
// (two-value check). A server that ignores Range therefore fails the part,
// never corrupts the object.
//
// Every read is pinned to the probed version: a part read carries
// "If-Range" (the probe's strong ETag, else its Last-Modified), and a 200
// to it that does not name the probed version means the object changed;
// every answer's ETag (else Last-Modified) must equal the probe's. Either
// failure is "source object changed during the copy". A URL answering
// neither ETag nor Last-Modified cannot be pinned.
//
// Threads: see data_source.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

class HttpDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {"unknown", args_}; }
  // A GET of the whole URL, its body read as it comes.
  Result<std::unique_ptr<SourceStream>> openStream() const override;

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewHttpDataSource(common::TaskInfo& task,
                                                               uint32_t logid,
                                                               qmx::http::Client* client);
  HttpDataSource() = default;

  uint32_t logId_ = 0;
  std::string objectName_;
  std::string lastModified_;
  std::string privateAccessURL_;
  qmx::tav::api::PutObjectArgs args_;
  qmx::http::Client* client_ = nullptr;  // process-lived
};

// Probes task.SrcObjectUrl and sets task.ObjectSize to the declared length
// (-1 when none). `client` defaults to the worker's HttpClient(); a null
// client (before StaticVarInit) fails with kInternal.
Result<std::unique_ptr<DataSource>> NewHttpDataSource(common::TaskInfo& task, uint32_t logid,
                                                      qmx::http::Client* client = nullptr);

}  // namespace fl::mig_worker
