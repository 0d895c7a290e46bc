#include "common/rpc/server.h"

#include <string_view>
#include <system_error>

#include "common/rpc/socket.h"
#include "utils/strformat.h"

namespace fl::common::rpc {

struct Server::Conn {
  explicit Conn(std::unique_ptr<Socket> s) : sock(std::move(s)) {}
  std::unique_ptr<Socket> sock;
  std::mutex write_mu;  // held while one reply is written, so replies never interleave

  std::mutex calls_mu;
  std::condition_variable calls_cv;
  size_t running_calls = 0;  // guarded by calls_mu
};

namespace {

struct RequestLine {
  std::string method;
  std::string path;  // without query
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// Parses the first line of an HTTP/1.x request head.
Result<RequestLine> ParseRequestLine(const std::string& head) {
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Status::Error("malformed HTTP request line");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view proto = line.substr(sp2 + 1);
  if (!IsToken(method) || proto.size() != 8 || proto.substr(0, 7) != "HTTP/1." ||
      proto[7] < '0' || proto[7] > '9' || target.empty() || target.front() != '/') {
    return Status::Error("malformed HTTP request line");
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Status::Error("malformed HTTP request line");
    }
  }
  target = target.substr(0, target.find('?'));
  return RequestLine{std::string(method), std::string(target)};
}

std::string HttpResponse(int code, std::string_view reason, std::string_view content_type,
                         std::string_view body, std::string_view extra_headers, bool head_only) {
  std::string out = Sprintf("HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s"
                            "Connection: close\r\n\r\n",
                            code, reason, content_type, body.size(), extra_headers);
  if (!head_only) out.append(body);
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Server::Server(ServerOptions options) : opts_(std::move(options)) {}

Server::~Server() { Shutdown(); }

Status Server::Register(const std::string& service,
                        const std::vector<std::pair<std::string, Method>>& methods) {
  if (service.empty() || service.find('.') != std::string::npos) {
    return Status::Error(Sprintf("rpc: invalid service name %q", service));
  }
  if (services_.count(service) != 0) {
    return Status::Error(Sprintf("rpc: service already defined: %s", service));
  }
  auto& table = services_[service];
  for (const auto& [name, fn] : methods) {
    auto entry = std::make_unique<MethodEntry>();
    entry->fn = fn;
    table[name] = std::move(entry);
  }
  return Status::OK();
}

Status Server::Start(const std::string& host, int port) {
  if (listener_ != nullptr) return Status::Error("rpc: server already started");
  auto l = Listener::Listen(host, port);
  if (!l.ok()) return l.status();
  listener_ = std::move(*l);
  port_ = listener_->port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return Status::OK();
}

bool Server::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++threads_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      {
        // Drop what the task holds (connections) before the server may be
        // gone: after the count reaches 0 this thread touches nothing of it.
        auto task = std::move(fn);
        task();
      }
      std::lock_guard<std::mutex> lk(mu_);
      if (--threads_ == 0) threads_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lk(mu_);
    if (--threads_ == 0) threads_done_.notify_all();
    return false;
  }
  return true;
}

void Server::AcceptLoop() {
  for (;;) {
    auto s = listener_->Accept();
    if (!s.ok()) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (shutting_down_) return;
      }
      // Out of descriptors and the like: wait a little rather than spin;
      // existing connections keep being served meanwhile.
      opts_.logger->Error("rpc: accept error: %s; retrying in 100ms", s.status()).IgnoreError();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(*s));
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (shutting_down_) return;
      conns_.insert(conn);
    }
    const bool started = Spawn([this, conn] {
      ServeConn(conn);
      conn->sock->Shutdown();
      std::lock_guard<std::mutex> lk(mu_);
      conns_.erase(conn);
    });
    if (!started) {
      opts_.logger->Error("rpc: no thread for the connection from %s; closing it",
                          conn->sock->peer()).IgnoreError();
      conn->sock->Shutdown();
      std::lock_guard<std::mutex> lk(mu_);
      conns_.erase(conn);
    }
  }
}

void Server::ServeConn(std::shared_ptr<Conn> conn) {
  Socket& sock = *conn->sock;
  auto head = sock.ReadHead(opts_.max_head_bytes, opts_.head_timeout);
  if (!head.ok()) {
    if (head.status().message() != "EOF") {
      opts_.logger->Warn("rpc: connection from %s: reading request head: %s; closing",
                         sock.peer(), head.status()).IgnoreError();
    }
    if (head.status().message().starts_with("request head larger")) {
      sock.WriteAll(HttpResponse(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                                 "431 Request Header Fields Too Large\n", "", false),
                    opts_.write_timeout)
          .IgnoreError();
    }
    return;
  }
  auto req = ParseRequestLine(*head);
  if (!req.ok()) {
    opts_.logger->Warn("rpc: connection from %s: %s; closing", sock.peer(), req.status()).IgnoreError();
    sock.WriteAll(HttpResponse(400, "Bad Request", "text/plain; charset=utf-8",
                               "400 Bad Request\n", "", false),
                  opts_.write_timeout)
        .IgnoreError();
    return;
  }
  std::string reply;
  if (req->path == kRpcPath) {
    if (req->method == "CONNECT") {
      Status st = sock.WriteAll(std::string(kConnectedStatus) + "\n\n", opts_.write_timeout);
      if (st.ok()) ServeRpc(conn);
      return;
    }
    reply = HttpResponse(405, "Method Not Allowed", "text/plain; charset=utf-8",
                         "405 must CONNECT\n", "Allow: CONNECT\r\n", false);
  } else if (req->path == kDebugPath) {
    if (req->method == "GET" || req->method == "HEAD") {
      reply = HttpResponse(200, "OK", "text/html; charset=utf-8", DebugPage(), "",
                           req->method == "HEAD");
    } else {
      reply = HttpResponse(405, "Method Not Allowed", "text/plain; charset=utf-8",
                           "405 method not allowed\n", "Allow: GET, HEAD\r\n", false);
    }
  } else {
    reply = HttpResponse(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n",
                         "", false);
  }
  sock.WriteAll(reply, opts_.write_timeout).IgnoreError();
}

void Server::ServeRpc(const std::shared_ptr<Conn>& conn) {
  Socket& sock = *conn->sock;
  for (;;) {
    auto hdr_rec = ReadRecord(sock, kNoTimeout, opts_.frame_timeout);
    if (!hdr_rec.ok()) {
      if (hdr_rec.status().message() != "EOF") {
        opts_.logger->Warn("rpc: connection from %s: reading call header: %s; closing",
                           sock.peer(), hdr_rec.status()).IgnoreError();
      }
      return;
    }
    auto hdr = CallHeaderFromRecord(*hdr_rec);
    if (!hdr.ok()) {
      opts_.logger->Warn("rpc: connection from %s: bad call header: %s; closing", sock.peer(),
                         hdr.status()).IgnoreError();
      return;
    }
    auto body = ReadRecord(sock, opts_.frame_timeout, opts_.frame_timeout);
    if (!body.ok()) {
      opts_.logger->Warn("rpc: connection from %s: reading body of %q: %s; closing",
                         sock.peer(), hdr->ServiceMethod, body.status()).IgnoreError();
      return;
    }
    MethodEntry* entry = nullptr;
    const auto dot = hdr->ServiceMethod.rfind('.');
    if (dot != std::string::npos) {
      auto svc = services_.find(hdr->ServiceMethod.substr(0, dot));
      if (svc != services_.end()) {
        auto m = svc->second.find(hdr->ServiceMethod.substr(dot + 1));
        if (m != svc->second.end()) entry = m->second.get();
      }
    }
    if (entry == nullptr) {
      // Answer the call so the peer learns why, then drop a peer that does
      // not speak this service.
      opts_.logger->Warn("rpc: connection from %s called unknown method %q; closing",
                         sock.peer(), hdr->ServiceMethod).IgnoreError();
      WriteReply(*conn, hdr->ServiceMethod, hdr->Seq,
                 Sprintf("rpc: can't find method %s", hdr->ServiceMethod), Record::object());
      return;
    }
    {
      std::unique_lock<std::mutex> lk(conn->calls_mu);
      conn->calls_cv.wait(lk,
                          [&] { return conn->running_calls < opts_.max_calls_per_connection; });
      ++conn->running_calls;
    }
    entry->calls.fetch_add(1, std::memory_order_relaxed);
    const bool started = Spawn([this, conn, method = hdr->ServiceMethod, seq = hdr->Seq, entry,
                                req = std::move(*body)]() mutable {
      RunCall(std::move(conn), std::move(method), seq, entry, std::move(req));
    });
    if (!started) {
      {
        std::lock_guard<std::mutex> lk(conn->calls_mu);
        --conn->running_calls;
      }
      opts_.logger->Error("rpc: connection from %s: no thread for a call of %s", sock.peer(),
                          hdr->ServiceMethod).IgnoreError();
      WriteReply(*conn, hdr->ServiceMethod, hdr->Seq, "rpc: server out of threads",
                 Record::object());
    }
  }
}

void Server::RunCall(std::shared_ptr<Conn> conn, std::string method, uint64_t seq,
                     MethodEntry* entry, Record request) {
  std::string error;
  Record response = Record::object();
  try {
    Result<Record> r = entry->fn(request);
    if (r.ok()) {
      response = std::move(*r);
    } else {
      error = r.status().ToString();
      if (error.empty()) error = "rpc: call failed";
    }
  } catch (const std::exception& e) {
    error = Sprintf("rpc: %s failed: %s", method, e.what());
  }
  WriteReply(*conn, method, seq, error, error.empty() ? response : Record::object());
  std::lock_guard<std::mutex> lk(conn->calls_mu);
  --conn->running_calls;
  conn->calls_cv.notify_one();
}

void Server::WriteReply(Conn& conn, const std::string& method, uint64_t seq,
                        const std::string& error, const Record& body) {
  std::string buf;
  Status st = AppendFrame(ToRecord(ReplyHeader{method, seq, error}), &buf);
  if (st.ok()) st = AppendFrame(body, &buf);
  if (!st.ok()) {
    // The response cannot be sent (too large): the call fails instead.
    opts_.logger->Error("rpc: reply to %s from %s: %s", method, conn.sock->peer(), st).IgnoreError();
    buf.clear();
    st = AppendFrame(ToRecord(ReplyHeader{method, seq, st.ToString()}), &buf);
    if (st.ok()) st = AppendFrame(Record::object(), &buf);
    if (!st.ok()) {
      conn.sock->Shutdown();
      return;
    }
  }
  std::lock_guard<std::mutex> lk(conn.write_mu);
  st = conn.sock->WriteAll(buf, opts_.write_timeout);
  if (!st.ok()) {
    opts_.logger->Warn("rpc: writing reply to %s from %s: %s; closing", method,
                       conn.sock->peer(), st).IgnoreError();
    conn.sock->Shutdown();
  }
}

void Server::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutting_down_ = true;
    for (const auto& c : conns_) c->sock->Shutdown();
  }
  if (listener_ != nullptr) listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lk(mu_);
  // Connections accepted meanwhile were refused by the flag; shut down any
  // that raced with the first pass.
  for (const auto& c : conns_) c->sock->Shutdown();
  threads_done_.wait(lk, [&] { return threads_ == 0; });
  lk.unlock();
  listener_.reset();
}

uint64_t Server::CallCount(const std::string& service_method) const {
  const auto dot = service_method.rfind('.');
  if (dot == std::string::npos) return 0;
  auto svc = services_.find(service_method.substr(0, dot));
  if (svc == services_.end()) return 0;
  auto m = svc->second.find(service_method.substr(dot + 1));
  return m == svc->second.end() ? 0 : m->second->calls.load(std::memory_order_relaxed);
}

size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_.size();
}

std::string Server::DebugPage() const {
  std::string out =
      "<html>\n<head><title>Services</title></head>\n<body>\n<h1>Services</h1>\n";
  for (const auto& [service, methods] : services_) {
    out += Sprintf("<hr>\n<h2>Service %s</h2>\n<table border=\"1\" cellpadding=\"5\">\n"
                   "<tr><th align=\"center\">Method</th><th align=\"center\">Calls</th></tr>\n",
                   HtmlEscape(service));
    for (const auto& [name, entry] : methods) {
      out += Sprintf("<tr><td align=\"left\">%s.%s</td><td align=\"center\">%d</td></tr>\n",
                     HtmlEscape(service), HtmlEscape(name),
                     entry->calls.load(std::memory_order_relaxed));
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace fl::common::rpc
