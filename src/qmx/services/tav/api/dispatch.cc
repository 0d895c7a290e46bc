// The dispatch step every operation sends through: endpoint, bucket-host
// addressing and the backup endpoint.
#include <string>

#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/constants.h"

namespace fl::qmx::tav::api {
namespace {

// The host name of an endpoint: no protocol, no port.
std::string HostName(std::string_view endpoint) {
  size_t scheme = endpoint.find("://");
  if (scheme != std::string_view::npos) endpoint.remove_prefix(scheme + 3);
  size_t slash = endpoint.find('/');
  if (slash != std::string_view::npos) endpoint = endpoint.substr(0, slash);
  size_t colon = endpoint.find(':');
  if (colon != std::string_view::npos) endpoint = endpoint.substr(0, colon);
  std::string host(endpoint);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

bool UseBucketHost(const QmxClientConfiguration& config, std::string_view endpoint) {
  return config.CnameEnabled || IsCnameLikeHost(endpoint);
}

// Failures worth one more send through the backup endpoint: no usable
// answer at all, or the store's own transient failures.
bool WantsBackup(const Status& error) {
  if (error.IsClientError()) return true;
  if (!error.IsServiceError()) return false;
  switch (error.http_status()) {
    case 500:
    case 502:
    case 503:
      return true;
    case 400:
      return error.code() == "Http400";
    default:
      return false;
  }
}

}  // namespace

bool IsCnameLikeHost(std::string_view endpoint) {
  std::string host = HostName(endpoint);
  for (std::string_view suffix : DEFAULT_CNAME_LIKE_LIST) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

std::string GetCnameUri(std::string_view path) {
  if (path.empty()) return std::string();
  size_t pos = path.find('/', 1);
  if (pos == std::string_view::npos) return "/";
  return std::string(path.substr(pos));
}

Status SendRequest(const Client& client, QmxRequest* request, QmxResponse* response) {
  const QmxClientConfiguration& config = client.GetQmxClientConfig();
  request->SetEndpoint(config.Endpoint);
  const std::string path = request->Uri();
  if (UseBucketHost(config, config.Endpoint)) request->SetUri(GetCnameUri(path));
  Status status = client.SendRequest(request, response);
  if (status.ok() || config.BackupEndpoint.empty() || !WantsBackup(status)) return status;

  request->SetEndpoint(config.BackupEndpoint);
  request->SetUri(UseBucketHost(config, config.BackupEndpoint) ? GetCnameUri(path) : path);
  return client.SendRequest(request, response);
}

}  // namespace fl::qmx::tav::api
