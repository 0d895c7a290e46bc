// A raw-socket HTTP peer on 127.0.0.1 for tests of the exchange layer.
//
// The server accepts connections on an ephemeral port and runs the test's
// handler for each connection on a thread of its own. The handler reads the
// request with the helpers of Conn and answers with whatever bytes the test
// scripts: well-formed answers, junk, broken framing, or nothing at all.
// Every blocking call on a Conn gives up when the server stops, so the
// destructor always returns: it stops accepting, shuts every connection
// down and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fl::qmx::http::testpeer {

// A request as the server read it off the wire.
struct RawRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string head;                                          // the whole header block as sent
  std::string body;  // de-chunked when the request was chunked
  bool chunked = false;

  // First value of `name`, matched without regard to case; nullopt if absent.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return std::nullopt;
  }
};

// Requests as a peer saw them, in order. Thread-safe: handlers add from the
// server's threads while the test reads.
struct RequestLog {
  std::mutex mu;
  std::vector<RawRequest> requests;
  void Add(const RawRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(r);
  }
  RawRequest At(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return requests.at(i);
  }
  std::vector<RawRequest> All() {
    std::lock_guard<std::mutex> l(mu);
    return requests;
  }
};

class ScriptServer;

// One accepted connection, used by one handler thread.
class Conn {
 public:
  Conn(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}

  // Waits up to `timeout` for bytes (or the peer's close). Appends to the
  // internal buffer. Returns false on close, stop, error or time-out.
  bool Fill(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!stop_->load()) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r > 0) {
        char tmp[64 * 1024];
        ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
        if (n <= 0) {
          peer_closed_ = true;
          return false;
        }
        in_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return false;
  }

  // Reads one request head; nullopt when the connection ends first.
  std::optional<RawRequest> ReadHead(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout)) return std::nullopt;
    }
    RawRequest req;
    req.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    size_t line_end = req.head.find("\r\n");
    std::string first = req.head.substr(0, line_end);
    size_t a = first.find(' '), b = first.rfind(' ');
    req.method = first.substr(0, a);
    req.target = first.substr(a + 1, b - a - 1);
    req.version = first.substr(b + 1);
    size_t pos = line_end + 2;
    while (pos < end) {
      size_t e = req.head.find("\r\n", pos);
      std::string line = req.head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), v);
    }
    return req;
  }

  // Reads exactly n bytes; false if the connection ends first.
  bool ReadExactly(size_t n, std::string* out,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    while (in_.size() < n) {
      if (!Fill(timeout)) return false;
    }
    out->append(in_, 0, n);
    in_.erase(0, n);
    return true;
  }

  bool ReadLine(std::string* line) {
    size_t e;
    while ((e = in_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *line = in_.substr(0, e);
    in_.erase(0, e + 2);
    return true;
  }

  // Reads a whole request: head plus body by Content-Length or chunking.
  std::optional<RawRequest> ReadRequest(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto req = ReadHead(timeout);
    if (!req) return std::nullopt;
    auto te = req->Header("Transfer-Encoding");
    if (te && *te == "chunked") {
      req->chunked = true;
      for (;;) {
        std::string line;
        if (!ReadLine(&line)) return std::nullopt;
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          if (!ReadLine(&trailer)) return std::nullopt;
          break;
        }
        if (!ReadExactly(size, &req->body, timeout)) return std::nullopt;
        std::string crlf;
        if (!ReadExactly(2, &crlf, timeout)) return std::nullopt;
      }
    } else if (auto cl = req->Header("Content-Length")) {
      if (!ReadExactly(std::stoul(*cl), &req->body, timeout)) return std::nullopt;
    }
    return req;
  }

  // Writes all of `data`; false when the peer is gone or the server stops.
  bool Write(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      if (stop_->load()) return false;
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, 20);
      if (r <= 0) continue;
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
      written_ += static_cast<size_t>(n);
    }
    return true;
  }

  // Blocks until the peer closes the connection (true) or `timeout` / stop.
  bool WaitPeerClose(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!peer_closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!Fill(left) && !peer_closed_) return false;
    }
    return true;
  }

  // Idles until the server stops or the peer closes.
  void Hold() {
    while (!stop_->load() && !peer_closed_) Fill(std::chrono::milliseconds(50));
  }

  // Idles without reading until the server stops, so whatever the peer
  // sends piles up in the socket buffers.
  void Freeze() {
    while (!stop_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  bool peer_closed() const { return peer_closed_; }
  size_t written() const { return written_; }
  std::atomic<size_t>& written_counter() { return written_; }
  // Bytes already read past the last request.
  const std::string& pending() const { return in_; }

 private:
  int fd_;
  const std::atomic<bool>* stop_;
  std::string in_;
  bool peer_closed_ = false;
  std::atomic<size_t> written_{0};
};

class ScriptServer {
 public:
  using Handler = std::function<void(Conn&)>;

  explicit ScriptServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 512);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptServer() { Stop(); }

  void Stop() {
    if (stop_.exchange(true)) return;
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  // "127.0.0.1:<port>", as a store endpoint is written.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        Conn c(fd, &stop_);
        handler_(c);
        // Half-close so the client sees the end of the connection now.
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// A handler that answers every request on a connection with `respond`,
// for as long as the client keeps the connection open. `respond` may return
// an empty string to end the connection.
inline ScriptServer::Handler KeepAlive(std::function<std::string(const RawRequest&)> respond) {
  return [respond = std::move(respond)](Conn& c) {
    while (auto req = c.ReadRequest()) {
      std::string answer = respond(*req);
      if (answer.empty() || !c.Write(answer)) return;
    }
  };
}

// A complete answer with a Content-Length.
inline std::string Answer(int status, const std::string& reason, const std::string& body,
                          const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

}  // namespace fl::qmx::http::testpeer
