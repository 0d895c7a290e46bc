// The control-plane simulator's HTTP server: the four signed calls of the
// agent protocol under one path, the object-list slices, and an unsigned
// admin interface under /__sim/ (state, call records, patches, injections).
//
// Threads: the HTTP library runs each connection on a thread of its pool;
// all protocol state lives in the ControlPlane, which serialises the calls.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <httplib.h>

#include "control_plane.h"
#include "sim_auth.h"

namespace fl::cpsim {

struct CpOptions {
  std::string host = "127.0.0.1";
  int port = 9730;  // 0 picks a free port
  std::string path = "/v1/agent";
  std::string access_key = "cpsim-access-key";
  std::string secret_key = "cpsim-secret-key";
  bool check_expiry = true;
  std::string public_key_pem;  // the worker's RSA public key
  nlohmann::json scenario;
};

class CpServer {
 public:
  explicit CpServer(CpOptions options);

  // Binds the listening socket and loads the scenario (slice URLs need the
  // port). Returns the bound port, or an error text.
  std::variant<int, std::string> Bind();
  // Serves until Stop; false when the accept loop failed.
  bool Serve() { return server_.listen_after_bind(); }
  // Callable from any thread.
  void Stop() { server_.stop(); }

 private:
  void OnRequest(const httplib::Request& req, httplib::Response& res);
  bool HandleAdmin(const httplib::Request& req, httplib::Response& res);

  const CpOptions options_;
  const tavsim::SignatureCheck check_;
  httplib::Server server_;
  std::unique_ptr<ControlPlane> cp_;  // set by Bind, then immutable
};

}  // namespace fl::cpsim
