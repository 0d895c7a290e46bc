// The tav store simulator's HTTP server: the store's REST interface (single
// PUT, HEAD, ranged GET, ACL GET, the multipart life cycle, DELETE), with
// "qmx-auth-v1" signatures and Content-MD5 checked on every object request,
// errors answered as the store's JSON error records, and an unsigned admin
// interface under /__sim/ for faults, state and the request log.
//
// Threads: the server runs each connection on a thread of its pool; every
// shared member below is either immutable after construction or guarded by
// its own mutex (Store, Faults, the request log).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim_faults.h"
#include "sim_store.h"

namespace fl::tavsim {

struct SimOptions {
  std::string host = "127.0.0.1";
  int port = 9720;  // 0 picks a free port
  std::string access_key = "tavsim-access-key";
  std::string secret_key = "tavsim-secret-key";
  bool allow_anonymous = false;     // serve requests without Authorization
  bool check_expiry = true;         // refuse signatures outside their window
  int64_t max_clock_skew = 900;     // seconds a signing date may lie ahead
  BodyStorage storage = BodyStorage::kMemory;
  std::string data_dir;             // with BodyStorage::kDataDir
  int threads = 256;                // connection threads (one per open connection)
  int64_t min_part_size = 0;        // smallest part but the last on completion
  int64_t max_object_size = int64_t{5} << 30;
  int keep_alive_timeout_sec = 60;  // idle time before a kept-alive connection closes
  int io_timeout_sec = 30;          // per read/write on a connection
};

class SimServer final : public httplib::Server {
 public:
  explicit SimServer(SimOptions options);
  ~SimServer() override;

  // Prepares storage and binds the listening socket. Returns the bound port,
  // or an error text.
  std::variant<int, std::string> Bind();
  // Serves until Stop; false when the accept loop failed.
  bool Serve();
  // Stops accepting and ends open connections (callable from any thread).
  void Stop() { stop(); }

 private:
  struct Context;

  // Runs one accepted connection: keep-alive loop over a buffered stream,
  // ending with a TCP reset when a fault asked for one.
  bool process_and_close_socket(socket_t sock) override;

  void OnGet(const httplib::Request& req, httplib::Response& res);
  void OnBody(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  // Routes an object request with a body to its operation.
  void Dispatch(Context& c, const httplib::ContentReader& reader);
  // For a request whose answer a fault loses: resets the connection and
  // logs it; true then.
  bool LoseAnswer(Context& c);
  bool HandleAdmin(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader);

  // Request id, faults and the signature check. False when the request was
  // answered (or its connection dropped) already.
  bool Begin(Context& c, const httplib::ContentReader* reader);

  void PutObject(Context& c, const httplib::ContentReader& reader);
  void UploadPart(Context& c, const httplib::ContentReader& reader);
  void InitiateUpload(Context& c, const httplib::ContentReader& reader);
  void CompleteUpload(Context& c, const httplib::ContentReader& reader);
  void AbortUpload(Context& c, const httplib::ContentReader& reader);
  void DeleteObject(Context& c, const httplib::ContentReader& reader);
  void HeadOrGetObject(Context& c, bool head);
  void GetAcl(Context& c);

  std::optional<StoreError> CheckSignature(const httplib::Request& req) const;
  // Reads the body into a new blob, hashing it. Null when the connection
  // failed or storage refused (an error is then answered when possible).
  std::shared_ptr<const Blob> ReceiveBody(Context& c, const httplib::ContentReader& reader,
                                          std::string* md5_raw);

  void Record(const httplib::Request& req, const httplib::Response& res, bool reset);

  // Pending connections the listening socket holds before they are
  // accepted: clients open hundreds at once, and a short queue makes them
  // wait for SYN retransmits (a second or more). The kernel caps it at
  // net.core.somaxconn.
  static constexpr int kListenBacklog = 1024;

  const SimOptions options_;
  // The listening socket (set by the socket-options hook while binding).
  socket_t listen_sock_ = INVALID_SOCKET;
  Store store_;
  Faults faults_;

  std::mutex log_mu_;
  std::deque<nlohmann::json> log_;  // guarded by log_mu_: newest last
  uint64_t log_seq_ = 0;            // guarded by log_mu_
};

}  // namespace fl::tavsim
