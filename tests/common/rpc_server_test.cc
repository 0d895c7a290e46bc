// The RPC server and client over real loopback sockets: calls and replies
// in any order, the HTTP side (CONNECT, debug page, 404/405/400), hostile
// peers (bad frames, unknown methods, slow senders, half frames, many
// connections) and the client's behaviour when the connection breaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/client.h"
#include "common/rpc/frame.h"
#include "common/rpc/server.h"
#include "common/rpc/socket.h"

namespace fl::common::rpc {
namespace {

using namespace std::chrono_literals;

// Blocks "Echo.Wait" calls until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Enter() {
    std::unique_lock<std::mutex> lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void AwaitWaiters(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.head_timeout = 300ms;
    opts.frame_timeout = 300ms;
    opts.call_threads = 8;  // four "Echo.Wait" calls may block at once
    server_ = std::make_unique<Server>(opts);
    Gate* gate = &gate_;
    ASSERT_TRUE(server_
                    ->Register("Echo",
                               {{"Echo", [](const Record& r) -> Result<Record> { return r; }},
                                {"Fail",
                                 [](const Record& r) -> Result<Record> {
                                   std::string msg;
                                   Status st = ReadField(r, "Msg", &msg);
                                   if (!st.ok()) return st;
                                   return Status::Error(msg);
                                 }},
                                {"Wait",
                                 [gate](const Record& r) -> Result<Record> {
                                   gate->Enter();
                                   return r;
                                 }}})
                    .ok());
    ASSERT_TRUE(server_->Start("127.0.0.1", 0).ok());
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    gate_.Open();
    server_->Shutdown();
  }

  std::unique_ptr<Client> NewClient() {
    auto c = Client::Dial(addr_, 5s);
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Socket> Raw() {
    auto s = Dial(addr_, 5s);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }
  // A raw connection after a successful CONNECT.
  std::unique_ptr<Socket> RawRpc() {
    auto s = Raw();
    EXPECT_TRUE(s->WriteAll(std::string("CONNECT ") + kRpcPath + " HTTP/1.0\n\n", 5s).ok());
    auto head = s->ReadHead(4096, 5s);
    EXPECT_TRUE(head.ok());
    if (head.ok()) {
      EXPECT_EQ(*head, std::string(kConnectedStatus) + "\n\n");
    }
    return s;
  }
  // Everything the server sends until it closes (bounded by 5 s).
  static std::string ReadToEof(Socket& s) {
    std::string out;
    char c;
    while (s.ReadFull(&c, 1, 5s, 5s).ok()) out.push_back(c);
    return out;
  }
  // True when the server closes `s` within 5 s without sending anything.
  static bool ClosedByServer(Socket& s) {
    char c;
    Status st = s.ReadFull(&c, 1, 5s, 5s);
    return !st.ok() && st.message() != "i/o timeout";
  }
  // The server still answers a fresh client.
  void ExpectServing() {
    auto c = NewClient();
    ASSERT_NE(c, nullptr);
    auto r = c->Call("Echo.Echo", Record{{"x", 1}});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ((*r)["x"], 1);
  }
  void AwaitOpenConnections(size_t n) {
    for (int i = 0; i < 500 && server_->OpenConnections() != n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server_->OpenConnections(), n);
  }

  Gate gate_;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(RpcServerTest, CallsReturnRecordsAndErrors) {
  auto c = NewClient();
  auto r = c->Call("Echo.Echo", Record{{"TaskId", "t1"}, {"RetCode", -1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Record{{"TaskId", "t1"}, {"RetCode", -1}}));
  auto f = c->Call("Echo.Fail", Record{{"Msg", "invalid token"}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().message(), "invalid token");
  // A failed call leaves the connection usable.
  EXPECT_TRUE(c->Call("Echo.Echo", Record::object()).ok());
}

TEST_F(RpcServerTest, RepliesComeInAnyOrderOnOneConnection) {
  auto c = NewClient();
  std::vector<std::thread> blocked;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    blocked.emplace_back([&, i] {
      auto r = c->Call("Echo.Wait", Record{{"i", i}});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ((*r)["i"], i);
      ++done;
    });
  }
  gate_.AwaitWaiters(4);
  // Later calls overtake the four that are still running.
  for (int i = 0; i < 20; ++i) {
    auto r = c->Call("Echo.Echo", Record{{"n", i}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["n"], i);
  }
  EXPECT_EQ(done.load(), 0);
  gate_.Open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(done.load(), 4);
}

TEST_F(RpcServerTest, ManyThreadsShareOneConnection) {
  auto c = NewClient();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = c->Call("Echo.Echo", Record{{"t", t}, {"i", i}});
        if (r.ok() && (*r)["t"] == t && (*r)["i"] == i) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16 * 50);
  EXPECT_EQ(server_->CallCount("Echo.Echo"), 16u * 50u);
}

TEST_F(RpcServerTest, HttpPaths) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::string rpc = kRpcPath;
  const Case cases[] = {
      {"GET " + rpc + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {"POST " + rpc + " HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {"CONNECT /other HTTP/1.0\n\n", "HTTP/1.0 404 Not Found"},
      {"GET /debug HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"POST /debug/rpc HTTP/1.1\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {"GET /debug/rpc?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.0 200 OK"},
      {"HELLO\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /debug/rpc HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"get /debug/rpc HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto s = Raw();
    ASSERT_TRUE(s->WriteAll(c.request, 5s).ok());
    const std::string resp = ReadToEof(*s);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), c.status_line) << c.request;
  }
  // An oversized head is refused.
  auto s = Raw();
  ASSERT_TRUE(s->WriteAll("GET /debug/rpc HTTP/1.1\r\nX: " + std::string(10000, 'a'), 5s).ok());
  const std::string resp = ReadToEof(*s);
  EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.0 431 Request Header Fields Too Large");
  ExpectServing();
}

TEST_F(RpcServerTest, DebugPageListsMethodsAndCallCounts) {
  auto c = NewClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Call("Echo.Echo", Record::object()).ok());
  ASSERT_FALSE(c->Call("Echo.Fail", Record{{"Msg", "x"}}).ok());

  auto s = Raw();
  ASSERT_TRUE(s->WriteAll("GET /debug/rpc HTTP/1.1\r\nHost: a\r\n\r\n", 5s).ok());
  const std::string page = ReadToEof(*s);
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.find("<h2>Service Echo</h2>"), std::string::npos);
  EXPECT_NE(page.find("<td align=\"left\">Echo.Echo</td><td align=\"center\">3</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td align=\"left\">Echo.Fail</td><td align=\"center\">1</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td align=\"left\">Echo.Wait</td><td align=\"center\">0</td>"),
            std::string::npos);

  auto h = Raw();
  ASSERT_TRUE(h->WriteAll("HEAD /debug/rpc HTTP/1.1\r\n\r\n", 5s).ok());
  const std::string head = ReadToEof(*h);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(head.find("<html>"), std::string::npos);
}

TEST_F(RpcServerTest, UnknownMethodIsAnsweredThenConnectionClosed) {
  auto s = RawRpc();
  std::string call;
  ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Nope.Method", 5}), &call).ok());
  ASSERT_TRUE(AppendFrame(Record::object(), &call).ok());
  ASSERT_TRUE(s->WriteAll(call, 5s).ok());
  auto hdr = ReadRecord(*s, 5s, 5s);
  ASSERT_TRUE(hdr.ok());
  auto reply = ReplyHeaderFromRecord(*hdr);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Seq, 5u);
  EXPECT_EQ(reply->Error, "rpc: can't find method Nope.Method");
  ASSERT_TRUE(ReadRecord(*s, 5s, 5s).ok());
  EXPECT_TRUE(ClosedByServer(*s));

  // Through the client: the call fails with the server's text, and the
  // connection is gone afterwards.
  auto c = NewClient();
  auto r = c->Call("Echo.Missing", Record::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "rpc: can't find method Echo.Missing");
  auto after = c->Call("Echo.Echo", Record::object());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.status().message(), kErrShutdown);
  ExpectServing();
}

TEST_F(RpcServerTest, BadFramesCloseOnlyTheirConnection) {
  auto bystander = NewClient();
  std::string good_header;
  ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Echo.Echo", 1}), &good_header).ok());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"oversized length", std::string("\x7f\xff\xff\xff", 4)},
      {"zero length", std::string("\0\0\0\0", 4)},
      {"not cbor", std::string("\0\0\0\x03\xff\xff\xff", 7)},
      {"header not a map", std::string("\0\0\0\x01\x01", 5)},
      {"seq of wrong type", std::string("\0\0\0\x0a\xa1\x63" "Seq\x64" "abcd", 14)},
      {"bad body", good_header + std::string("\0\0\0\x02\xa1\x61", 6)},
      {"http after connect", "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto s = RawRpc();
    ASSERT_TRUE(s->WriteAll(c.bytes, 5s).ok());
    EXPECT_TRUE(ClosedByServer(*s)) << c.name;
  }
  // Garbage in the same packet as the CONNECT.
  auto s = Raw();
  ASSERT_TRUE(
      s->WriteAll(std::string("CONNECT ") + kRpcPath + " HTTP/1.0\n\nGARBAGE-GARBAGE", 5s).ok());
  auto head = s->ReadHead(4096, 5s);
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(ClosedByServer(*s));

  auto r = bystander->Call("Echo.Echo", Record{{"still", true}});
  ASSERT_TRUE(r.ok());
  AwaitOpenConnections(1);
}

TEST_F(RpcServerTest, SlowSendersAreCutOffWhileOthersAreServed) {
  // Head that never completes.
  auto loris = Raw();
  ASSERT_TRUE(loris->WriteAll("CONNECT /_ferr", 5s).ok());
  // Frame that never completes.
  auto half = RawRpc();
  ASSERT_TRUE(half->WriteAll(std::string("\0\0\0\x40\xa1", 5), 5s).ok());
  // Frame trickled a byte every 50 ms: the frame deadline runs from its
  // first byte, so trickling does not keep it alive.
  auto trickle = RawRpc();
  std::thread trickler([&] {
    std::string frame;
    ASSERT_TRUE(AppendFrame(Record{{"pad", std::string(100, 'x')}}, &frame).ok());
    for (char ch : frame) {
      if (!trickle->WriteAll(std::string(1, ch), 1s).ok()) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  ExpectServing();
  EXPECT_TRUE(ClosedByServer(*loris));
  EXPECT_TRUE(ClosedByServer(*half));
  EXPECT_TRUE(ClosedByServer(*trickle));
  trickler.join();

  // An idle RPC connection is kept: workers may wait long between calls.
  auto idle = NewClient();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(idle->Call("Echo.Echo", Record::object()).ok());
}

TEST_F(RpcServerTest, PeerVanishingMidFrameOrMidCallIsHarmless) {
  {
    auto s = RawRpc();
    ASSERT_TRUE(s->WriteAll(std::string("\0\0\0\x40\xa1\x61", 6), 5s).ok());
  }  // closed mid-frame
  {
    // A call whose caller is gone before the reply is written.
    auto s = RawRpc();
    std::string call;
    ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Echo.Wait", 1}), &call).ok());
    ASSERT_TRUE(AppendFrame(Record::object(), &call).ok());
    ASSERT_TRUE(s->WriteAll(call, 5s).ok());
    gate_.AwaitWaiters(1);
  }
  gate_.Open();
  AwaitOpenConnections(0);
  ExpectServing();
}

TEST_F(RpcServerTest, ThousandConnectionsAtOnce) {
  // 1000 client connections and 1000 server connections: 2000 descriptors
  // and about 2000 threads in this process, well inside the usual limits.
  constexpr int kConns = 1000;
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(kConns);
  for (int i = 0; i < kConns; ++i) {
    auto c = Client::Dial(addr_, 10s);
    ASSERT_TRUE(c.ok()) << i << ": " << c.status().ToString();
    clients.push_back(std::move(*c));
  }
  AwaitOpenConnections(kConns);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kConns; i += 8) {
        auto r = clients[i]->Call("Echo.Echo", Record{{"i", i}});
        if (r.ok() && (*r)["i"] == i) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kConns);
  ExpectServing();
  clients.clear();
  AwaitOpenConnections(0);
}

TEST_F(RpcServerTest, OutstandingCallsFailWhenTheConnectionBreaks) {
  auto c = NewClient();
  std::thread caller([&] {
    auto r = c->Call("Echo.Wait", Record::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), kErrShutdown);
  });
  gate_.AwaitWaiters(1);
  std::thread stopper([&] { server_->Shutdown(); });
  caller.join();  // fails as soon as the server breaks the connection
  gate_.Open();
  stopper.join();
  auto later = c->Call("Echo.Echo", Record::object());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.status().message(), kErrShutdown);
  EXPECT_TRUE(c->IsShutdown());
}

TEST_F(RpcServerTest, CloseFailsOutstandingCalls) {
  auto c = NewClient();
  std::thread caller([&] {
    auto r = c->Call("Echo.Wait", Record::object());
    EXPECT_EQ(r.status().message(), kErrShutdown);
  });
  gate_.AwaitWaiters(1);
  c->Close();
  caller.join();
}

TEST(RpcClientDialTest, DialErrors) {
  // Nothing listens on the port of a closed listener.
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  const int closed_port = (*l)->port();
  l->reset();
  auto r = Client::Dial("127.0.0.1:" + std::to_string(closed_port), 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");
  EXPECT_FALSE(Client::Dial("no-port", 5s).ok());

  // A server that refuses the CONNECT.
  auto l2 = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l2.ok());
  std::thread peer([&] {
    auto s = (*l2)->Accept();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->ReadHead(4096, 5s).ok());
    ASSERT_TRUE((*s)->WriteAll("HTTP/1.0 404 Not Found\r\n\r\n", 5s).ok());
  });
  auto r2 = Client::Dial("127.0.0.1:" + std::to_string((*l2)->port()), 5s);
  peer.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.status().message(), "unexpected HTTP response: HTTP/1.0 404 Not Found");
}

}  // namespace
}  // namespace fl::common::rpc
