// KodoDataSource: reads one object from a Kodo bucket (source kind 4,
// "KODO") with plain GETs of a signed private download URL on the bucket's
// download domain (the task's SrcEndpoint, a base URL with scheme), through
// the worker's plain HTTP client.
//
// Construction: the cached credentials (SrcAk, SrcSk) and bucket manager
// (SrcAk, SrcSk, SrcBucketName); a one-byte probe ("Range: bytes=0-0") of
// the signed URL for Content-Md5, Last-Modified and the X-Qn-Meta headers
// (logged, not copied); the bucket manager's stat for the size and the
// type: 0 -> STANDARD, 1 -> STANDARD_IA, 2 -> COLD (no restore check),
// any other refused. No ACL step: CannedAcl stays empty.
//
// An object of 0 bytes has no byte 0: a server following RFC 9110 answers
// the probe 416 with "Content-Range: bytes */0". That answer is the probe of
// an empty object (the stat still gives the size); when it carries no
// Last-Modified, the stat's upload time gives it.
//
// Every request (the probe and each read) signs a fresh URL valid for 1800
// seconds, so a long multipart copy never reads with an expired URL. The
// URL's query (deadline and token) appears in no log line and no error
// text; where a message names the URL it shows it without the query.
//
// Status: 404 fails with "source object: %s not exits"; any other answer
// that is not a success fails with the Kodo error (see kodo_client.h), so an
// error page is never copied as the object.
//
// Reads: a part sends "Range: bytes=start-end" and takes only a 206 naming
// exactly that range (or a 200 for a range from 0); the body must hold
// exactly contentLength bytes (two-value check).
//
// Threads: see data_source.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/task.h"
#include "mig_worker/data_source.h"
#include "mig_worker/kodo_client.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// How long a signed download URL stays valid.
inline constexpr int64_t kKodoUrlLifetimeSeconds = 1800;

class KodoDataSource final : public DataSource {
 public:
  std::string getLastModified() const override { return lastModified_; }
  SourceMeta getMeta() const override { return {srcStorageClass_, args_}; }

 protected:
  Result<qmx::Body> readBody(const TavUploadInfo& info, std::span<char> dest) const override;

 private:
  friend Result<std::unique_ptr<DataSource>> NewKodoDataSource(common::TaskInfo& task,
                                                               uint32_t logid,
                                                               qmx::http::Client* client);
  KodoDataSource() = default;

  uint32_t logId_ = 0;
  std::string objectName_;
  std::shared_ptr<const KodoMac> kodoMac_;
  qmx::tav::api::PutObjectArgs args_;
  std::string lastModified_;
  // The object's public URL (domain and escaped key, no query); each request
  // signs it anew.
  std::string publicURL_;
  std::string srcStorageClass_;
  qmx::http::Client* client_ = nullptr;  // process-lived
};

// The cached credentials of (ak, sk).
Result<std::shared_ptr<const KodoMac>> getKodoClient(const std::string& ak, const std::string& sk);

// The cached bucket manager of (ak, sk, bucket); "wrong source information,
// init error: %s" when it cannot be made (a bad FL_KODO_RS_HOST).
Result<std::shared_ptr<const KodoBucketManager>> getKodoBucketManager(const std::string& ak,
                                                                      const std::string& sk,
                                                                      const std::string& bucket);

// The signed download URL of `key` on `domain`, valid until now + 1800 s.
Result<std::string> getPrivateAccessURL(const KodoMac& mac, const std::string& domain,
                                        const std::string& key);

// `client` defaults to the worker's HttpClient(); a null client (before
// StaticVarInit) fails with kInternal.
Result<std::unique_ptr<DataSource>> NewKodoDataSource(common::TaskInfo& task, uint32_t logid,
                                                      qmx::http::Client* client = nullptr);

}  // namespace fl::mig_worker
