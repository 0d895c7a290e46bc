// The destination-store client: a QmxClient configured for the tav object
// store, with the two operations that build their own bodies.
//
// A Client is immutable after construction and shared by every transfer
// thread of the worker; each call owns its request, response and bodies.
#pragma once

#include <memory>
#include <string>

#include "qmx/core/client.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/api/model.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace fl::qmx::tav {

struct TavClientConfiguration {
  std::string Ak;        // access key id
  std::string Sk;        // secret access key; never printed
  std::string Endpoint;  // "host[:port]" or "proto://host[:port]"; "" = DEFAULT_ENDPOINT
  bool RedirectDisabled = false;
};

class Client final : public qmx::Client {
 public:
  explicit Client(QmxClientConfiguration config) : client_(std::move(config)) {}

  const QmxClientConfiguration& GetQmxClientConfig() const override {
    return client_.GetQmxClientConfig();
  }
  Status SendRequest(QmxRequest* request, QmxResponse* response) const override {
    return client_.SendRequest(request, response);
  }
  Status SendRequestFromBytes(QmxRequest* request, QmxResponse* response,
                              std::string_view bytes) const override {
    return client_.SendRequestFromBytes(request, response, bytes);
  }

  // PUT of `text` as the object's content (an empty text writes an empty
  // object: no body, no Content-Md5). `args` may be null.
  Result<std::string> PutObjectFromString(const std::string& bucket, const std::string& object,
                                          std::string text,
                                          const api::PutObjectArgs* args) const;

  // Completes a multipart upload with the JSON part list of `args` as body.
  Result<api::CompleteMultipartUploadResult> CompleteMultipartUploadFromStruct(
      const std::string& bucket, const std::string& object, const std::string& upload_id,
      const api::CompleteMultipartUploadArgs& args) const;

 private:
  QmxClient client_;
};

// A store client for `config`: signed with (Ak, Sk) when both are set,
// unsigned when both are empty. Errors: "accessKeyId should not be empty",
// "secretKey should not be empty". Sets up the process-wide HTTP transport
// with `config.RedirectDisabled` on first use. `sleeper` (null = the system
// clock) sleeps the pauses between attempts.
Result<std::shared_ptr<Client>> NewClientWithConfig(const TavClientConfiguration& config,
                                                    Clock* sleeper = nullptr);

// The client configuration NewClientWithConfig builds (credentials
// validated), for callers that adjust it further (tests, backup endpoints).
Result<QmxClientConfiguration> NewQmxClientConfiguration(const TavClientConfiguration& config);

}  // namespace fl::qmx::tav
