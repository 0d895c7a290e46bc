/*
 * Builds store clients from a small configuration and provides the two calls that make their own
 * request bodies. NewClientWithConfig lets NewQmxClientConfiguration check the keys and fill in
 * the defaults, then adds the sleeper and constructs the Client. The body-building calls wrap
 * their text in a local Body and lend it to an api function by pointer for the length of that
 * call.
 */
#include "qmx/services/tav/client.h"

#include "qmx/http/http.h"
#include "qmx/services/tav/constants.h"

namespace fl::qmx::tav {

Result<QmxClientConfiguration> NewQmxClientConfiguration(const TavClientConfiguration& config) {
  QmxClientConfiguration c;
  // Half a key pair is an error, not an unsigned client: a set Ak with an empty Sk enters this
  // block and stops at the second check.
  if (!config.Ak.empty() || !config.Sk.empty()) {
    if (config.Ak.empty()) return Status::ClientError("accessKeyId should not be empty");
    if (config.Sk.empty()) return Status::ClientError("secretKey should not be empty");
    c.Credentials = auth::QmxCredentials{config.Ak, config.Sk, ""};
  }
  c.Endpoint = config.Endpoint.empty() ? std::string(DEFAULT_ENDPOINT) : config.Endpoint;
  c.Region = std::string(DEFAULT_REGION);
  c.UserAgent = DEFAULT_USER_AGENT();
  c.SignOption = auth::DefaultSignOptions();
  c.Retry = DEFAULT_RETRY_POLICY();
  c.ConnectionTimeoutInMillis = DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS;
  c.RedirectDisabled = config.RedirectDisabled;
  return c;
}

Result<std::shared_ptr<Client>> NewClientWithConfig(const TavClientConfiguration& config,
                                                    Clock* sleeper) {
  Result<QmxClientConfiguration> c = NewQmxClientConfiguration(config);
  if (!c.ok()) return c.status();
  c->Sleeper = sleeper;
  // Runs after the keys are checked, so a rejected configuration never touches the process-wide
  // transport.
  http::InitClient(config.RedirectDisabled);
  return std::make_shared<Client>(std::move(c).value());
}

Result<std::string> Client::PutObjectFromString(const std::string& bucket,
                                                const std::string& object, std::string text,
                                                const api::PutObjectArgs* args) const {
  Result<Body> body = NewBodyFromString(std::move(text));
  if (!body.ok()) return body.status();
  return api::PutObject(*this, bucket, object, &*body, args);
}

Result<api::CompleteMultipartUploadResult> Client::CompleteMultipartUploadFromStruct(
    const std::string& bucket, const std::string& object, const std::string& upload_id,
    const api::CompleteMultipartUploadArgs& args) const {
  Result<Body> body = NewBodyFromString(api::EncodeCompleteMultipartUploadBody(args));
  if (!body.ok()) return body.status();
  return api::CompleteMultipartUpload(*this, bucket, object, upload_id, &*body, args);
}

}  // namespace fl::qmx::tav
