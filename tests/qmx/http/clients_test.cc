// Client instances with their own policies and pools in one process, the
// idle limit per host, and the rule that one exchange puts at most one
// request on the wire.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qmx/http/http.h"
#include "qmx/http/script_server.h"
#include "qmx/http/transport_options.h"

namespace fl::qmx::http {
namespace {

using std::chrono::milliseconds;
using testpeer::Answer;
using testpeer::Conn;
using testpeer::KeepAlive;
using testpeer::RawRequest;
using testpeer::ScriptServer;

Request Make(const std::string& host, const std::string& method, const std::string& uri) {
  Request r;
  r.SetEndpoint(host);
  r.SetMethod(method);
  r.SetUri(uri);
  r.SetTimeout(30);
  return r;
}

// A peer on 127.0.0.1 that answers the first request of its first
// connection, keeps that connection open, and resets it (RST) as soon as
// the second request arrives on it. Every later connection gets answers.
// It counts every request head it reads, whatever the connection.
class ResettingPeer {
 public:
  ResettingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ResettingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  // Reads one request head (no request here has a body); false at the end.
  bool ReadHead(int c, std::string* in) {
    size_t end;
    while ((end = in->find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in->append(buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(in->substr(0, in->find("\r\n")));
    in->erase(0, end + 4);
    return true;
  }
  void Serve() {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    for (int conn_no = 0; !stop_; ++conn_no) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      for (int req_no = 0; ReadHead(c, &in); ++req_no) {
        if (conn_no == 0 && req_no == 1) {
          linger lg{1, 0};  // close with a reset
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
          break;
        }
        const std::string& answer = Requests().back().rfind("HEAD", 0) == 0 ? ok_head : ok;
        if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ClientTest, ARequestIsNeverSentTwiceOnTheWire) {
  struct Case {
    const char* method;
    std::string uri;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"HEAD", "/b/k", {}},
      {"GET", "/b/k", {}},
      {"POST", "/b/k", {{"uploads", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ResettingPeer peer;
    Client client{ClientOptions{}};
    auto first = client.Execute(Make(peer.host(), "GET", "/warm"));
    ASSERT_TRUE(first.ok()) << first.status().ToString();
    ASSERT_EQ(*ReadAll(*first->Body()), "ok");  // the connection goes back to the pool

    Request r = Make(peer.host(), c.method, c.uri);
    r.SetParams(c.params);
    auto second = client.Execute(r);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.status().IsCode(ErrorCode::kUnavailable)) << second.status().ToString();
    EXPECT_EQ(client.Counters().resends_refused, 1u);

    // One copy of the second request, on the first connection.
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<std::string> seen = peer.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].substr(0, seen[1].find(' ')), c.method);

    // The client goes on working on a fresh connection.
    auto third = client.Execute(Make(peer.host(), "GET", "/after"));
    ASSERT_TRUE(third.ok()) << third.status().ToString();
    EXPECT_EQ(*ReadAll(*third->Body()), "ok");
  }
}

TEST(ClientTest, PoliciesOfClientsInOneProcess) {
  testpeer::RequestLog log;
  ScriptServer s(KeepAlive([&](const RawRequest& r) {
    log.Add(r);
    if (r.target == "/from") return Answer(302, "Found", "", "Location: /to\r\n");
    return Answer(200, "OK", "arrived");
  }));

  ClientOptions plain;  // the shape of the program's plain download clients
  plain.reuse_connections = false;
  plain.limits.connect_timeout = milliseconds(2000);
  Client downloads(plain);

  // The store library's process-wide client, redirects disabled.
  InitClient(/*redirect_disabled=*/true);
  Client& objects = *StoreClient();
  const TransportCounters objects_before = objects.Counters();

  auto followed = downloads.Execute(Make(s.host(), "GET", "/from"));
  ASSERT_TRUE(followed.ok()) << followed.status().ToString();
  EXPECT_EQ(followed->StatusCode(), 200);
  EXPECT_EQ(*ReadAll(*followed->Body()), "arrived");

  auto as_is = objects.Execute(Make(s.host(), "GET", "/from"));
  ASSERT_TRUE(as_is.ok()) << as_is.status().ToString();
  EXPECT_EQ(as_is->StatusCode(), 302);
  EXPECT_EQ(as_is->GetHeader("Location"), "/to");
  ReadAll(*as_is->Body()).status().IgnoreError();

  // The plain client asked for each connection to close and kept none;
  // the store-style client reuses its one connection.
  auto again = objects.Execute(Make(s.host(), "GET", "/to"));
  ASSERT_TRUE(again.ok());
  ReadAll(*again->Body()).status().IgnoreError();
  std::vector<RawRequest> all = log.All();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Header("Connection"), "close");
  EXPECT_EQ(all[1].Header("Connection"), "close");
  EXPECT_EQ(all[2].Header("Connection"), std::nullopt);
  EXPECT_EQ(s.accepted(), 3);
  EXPECT_EQ(downloads.Counters().idle_connections, 0u);
  EXPECT_EQ(downloads.Counters().new_connections, 2u);
  EXPECT_EQ(objects.Counters().idle_connections, objects_before.idle_connections + 1);
  EXPECT_EQ(objects.Counters().new_connections, objects_before.new_connections + 1);
}

// SO_KEEPALIVE of each of this process's sockets connected to `port` on
// 127.0.0.1 (the client ends of connections to a local peer).
std::vector<int> KeepAliveOfConnectionsTo(int port) {
  std::vector<int> out;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    int on = -1;
    socklen_t on_len = sizeof(on);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &on_len);
    out.push_back(on);
  }
  return out;
}

// Keep-alive probes watch connections that may wait in the pool; a
// connection closed after its one exchange is spared those socket options.
TEST(ClientTest, KeepAliveProbesOnlyOnConnectionsThatArePooled) {
  for (bool reuse : {false, true}) {
    std::mutex mu;
    std::vector<int> seen;
    std::atomic<int> port{0};
    ScriptServer s(KeepAlive([&](const RawRequest&) {
      std::lock_guard<std::mutex> l(mu);
      seen = KeepAliveOfConnectionsTo(port.load());
      return Answer(200, "OK", "fine");
    }));
    port = s.port();
    ClientOptions o;
    o.reuse_connections = reuse;
    Client client(o);
    auto r = client.Execute(Make(s.host(), "GET", "/x"));
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ(*ReadAll(*r->Body()), "fine");
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(seen.size(), 1u) << "reuse " << reuse;
    EXPECT_EQ(seen[0] != 0, reuse) << "reuse " << reuse;
  }
}

TEST(ClientTest, FailureAgainstOneClientsHostLeavesOtherPoolsAlone) {
  ScriptServer store_host(KeepAlive([](const RawRequest&) { return Answer(200, "OK", "fine"); }));
  ScriptServer source_host([](Conn& c) {
    if (c.ReadRequest()) c.Write("this is not http\r\n\r\n");
  });
  InitClient(/*redirect_disabled=*/true);
  Client& store = *StoreClient();
  Client source{ClientOptions{}};  // a kept-alive source client

  auto get = [](Client& c, const ScriptServer& s) {
    return c.Execute(Make(s.host(), "GET", "/o"));
  };
  auto ok = get(store, store_host);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(*ReadAll(*ok->Body()), "fine");
  const TransportCounters before = store.Counters();
  ASSERT_GE(before.idle_connections, 1u);

  ASSERT_FALSE(get(source, source_host).ok());
  EXPECT_EQ(source.Counters().pool_flushes, 1u);

  TransportCounters after = store.Counters();
  EXPECT_EQ(after.pool_flushes, before.pool_flushes);
  EXPECT_EQ(after.idle_connections, before.idle_connections);
  auto again = get(store, store_host);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(*ReadAll(*again->Body()), "fine");
  EXPECT_EQ(store_host.accepted(), 1);
  EXPECT_EQ(store.Counters().new_connections, before.new_connections);
}

TEST(ClientTest, IdleConnectionsAreLimitedPerHost) {
  // Four exchanges at once to each of two hosts; the peers answer only once
  // all four of their requests are in, so four connections per host exist.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto gated = [](Gate& g) {
    return KeepAlive([&g](const RawRequest&) {
      std::unique_lock<std::mutex> l(g.mu);
      ++g.arrived;
      g.cv.notify_all();
      g.cv.wait_for(l, std::chrono::seconds(5), [&] { return g.arrived >= 4; });
      return Answer(200, "OK", "x");
    });
  };
  Gate ga, gb;
  ScriptServer a(gated(ga)), b(gated(gb));
  ClientOptions o;
  o.limits.max_idle_connections = 2;
  Client client(o);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const ScriptServer* s : {&a, &b}) {
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, s] {
        auto r = client.Execute(Make(s->host(), "GET", "/x"));
        if (!r.ok() || *ReadAll(*r->Body()) != "x") failures++;
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.accepted(), 4);
  EXPECT_EQ(b.accepted(), 4);
  EXPECT_EQ(client.Counters().idle_connections, 4u);  // two per host
}

// The plain client keeps its libcurl handles from one exchange to the next
// but never a connection: against a peer that would keep every connection
// open, each request goes on a connection of its own, which the client
// closes when the answer is in. A transfer that fails is not kept.
TEST(ClientTest, PlainClientKeepsHandlesButNoConnection) {
  std::mutex mu;
  std::vector<int> per_connection;  // requests seen on each ended connection
  int closed_by_client = 0;
  ScriptServer s([&](Conn& c) {
    int n = 0;
    while (auto req = c.ReadRequest()) {
      ++n;
      if (req->target == "/drop") break;  // no answer at all
      if (req->target == "/from") {
        c.Write(Answer(302, "Found", "", "Location: /to\r\n"));
        continue;
      }
      // Answers as if the connection were to stay open, whatever it asked.
      c.Write(Answer(200, "OK", req->method + " " + req->target + " " + req->body,
                     "Connection: keep-alive\r\n"));
    }
    std::lock_guard<std::mutex> l(mu);
    per_connection.push_back(n);
    closed_by_client += c.peer_closed() && n == 1;
  });
  ClientOptions plain;
  plain.reuse_connections = false;
  Client client(plain);

  auto call = [&](const std::string& method, const std::string& uri, const std::string& body) {
    Request r = Make(s.host(), method, uri);
    if (!body.empty()) {
      r.SetBody(std::make_shared<MemoryReader>(body));
      r.SetLength(static_cast<int64_t>(body.size()));
    }
    return client.Execute(r);
  };
  const struct {
    std::string method, uri, body, want;
  } steps[] = {
      {"GET", "/a", "", "GET /a "},     {"PUT", "/b", "data", "PUT /b data"},
      {"HEAD", "/c", "", ""},           {"GET", "/from", "", "GET /to "},
      {"GET", "/d", "", "GET /d "},
  };
  for (const auto& st : steps) {
    auto r = call(st.method, st.uri, st.body);
    ASSERT_TRUE(r.ok()) << st.uri << ": " << r.status().ToString();
    EXPECT_EQ(r->StatusCode(), 200) << st.uri;
    EXPECT_EQ(*ReadAll(*r->Body()), st.want) << st.uri;
  }
  // One handle pair carried all six exchanges (the redirect took two).
  EXPECT_EQ(client.Counters().handles_made, 1u);
  EXPECT_EQ(client.Counters().new_connections, 6u);
  EXPECT_EQ(client.Counters().idle_connections, 0u);

  // A failed transfer is dropped with its handles; the next one is new.
  EXPECT_FALSE(call("GET", "/drop", "").ok());
  auto after = call("GET", "/e", "");
  ASSERT_TRUE(after.ok()) << after.status().ToString();
  EXPECT_EQ(*ReadAll(*after->Body()), "GET /e ");
  EXPECT_EQ(client.Counters().handles_made, 2u);

  // Every connection carried one request; all but the dropped one were
  // closed by the client.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (per_connection.size() >= 8u) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.accepted(), 8);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(per_connection, std::vector<int>(8, 1));
  EXPECT_EQ(closed_by_client, 7);
}

}  // namespace
}  // namespace fl::qmx::http
