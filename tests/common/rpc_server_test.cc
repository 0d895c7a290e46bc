// The RPC server and client over real loopback sockets: calls and replies
// in any order, the HTTP side (CONNECT, debug page, 404/405/400), hostile
// peers (bad frames, an 8 MiB flood of empty containers, unknown methods,
// slow senders, half frames, silent and idle peers, more connections than
// the cap, a thousand connections on a fixed set of threads), replies that
// cannot be delivered, and the client's behaviour when the connection
// breaks or the server stops answering.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", ...), or the
// count for "Threads".
long ProcStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
// Restarts the peak-RSS count (VmHWM) at the current RSS.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void RaiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// One frame of 8 MiB holding a map {"a": [{}, {}, ...]}: millions of
// empty containers, each one byte on the wire.
std::string EmptyContainerFlood() {
  const uint32_t n = 8u << 20;
  std::string f;
  f.reserve(n + 4);
  for (int i = 3; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  const uint32_t count = n - 8;
  f += "\xa1\x61" "a\x9a";
  for (int i = 3; i >= 0; --i) f += static_cast<char>(count >> (8 * i));
  f.append(count, '\xa0');
  return f;
}

// Collects the messages of a logger.
class CapturingWriter : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
  }
  void Close() override {}
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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
    std::atomic<int>* undone = &undone_;
    ASSERT_TRUE(server_
                    ->RegisterDelivering(
                        "Deliver", {{"Wait", [gate, undone](const Record& r)
                                                 -> Result<Server::Response> {
                                       gate->Enter();
                                       return Server::Response{r, [undone] { ++*undone; }};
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
  std::atomic<int> undone_{0};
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

TEST_F(RpcServerTest, ThousandConnectionsOnAFixedSetOfThreads) {
  // 1000 raw connections (no client threads in this process), each making
  // a call: the process's thread count does not move.
  RaiseOpenFileLimit();
  constexpr int kConns = 1000;
  const long threads_before = ProcStatus("Threads");
  const size_t server_threads = server_->ThreadCount();
  std::vector<std::unique_ptr<Socket>> conns;
  conns.reserve(kConns);
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(RawRpc());
    ASSERT_NE(conns.back(), nullptr) << i;
  }
  AwaitOpenConnections(kConns);
  int ok = 0;
  for (int i = 0; i < kConns; ++i) {
    std::string call;
    ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Echo.Echo", 7}), &call).ok());
    ASSERT_TRUE(AppendFrame(Record{{"i", i}}, &call).ok());
    ASSERT_TRUE(conns[i]->WriteAll(call, 5s).ok());
  }
  for (int i = 0; i < kConns; ++i) {
    auto hdr = ReadRecord(*conns[i], 5s, 5s);
    auto body = ReadRecord(*conns[i], 5s, 5s);
    if (hdr.ok() && body.ok() && (*body)["i"] == i) ++ok;
  }
  EXPECT_EQ(ok, kConns);
  EXPECT_EQ(ProcStatus("Threads"), threads_before);
  EXPECT_EQ(server_->ThreadCount(), server_threads);
  ExpectServing();
  conns.clear();
  AwaitOpenConnections(0);
}

TEST_F(RpcServerTest, ReplyThatCannotBeDeliveredIsUndone) {
  {
    // The caller is gone before the reply is written.
    auto s = RawRpc();
    std::string call;
    ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Deliver.Wait", 1}), &call).ok());
    ASSERT_TRUE(AppendFrame(Record::object(), &call).ok());
    ASSERT_TRUE(s->WriteAll(call, 5s).ok());
    gate_.AwaitWaiters(1);
  }
  AwaitOpenConnections(0);
  gate_.Open();
  for (int i = 0; i < 500 && undone_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(undone_.load(), 1);
  // A delivered reply is not undone.
  auto c = NewClient();
  auto r = c->Call("Deliver.Wait", Record{{"x", 2}});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ((*r)["x"], 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(undone_.load(), 1);
}

TEST_F(RpcServerTest, ClientCallDeadlineGivesTheConnectionUp) {
  auto c = NewClient();
  CallOptions opts;
  opts.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = c->Call("Echo.Wait", Record::object(), opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsCode(ErrorCode::kDeadlineExceeded)) << r.status().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The connection is not trusted any more.
  auto after = c->Call("Echo.Echo", Record::object(), opts);
  EXPECT_TRUE(after.status().IsCode(ErrorCode::kShutdown)) << after.status().ToString();
  // A reply body larger than the call's limit breaks the connection too.
  auto d = NewClient();
  opts.timeout = 5s;
  opts.reply_limits = kSmallReplyLimits;
  auto big = d->Call("Echo.Echo", Record{{"pad", std::string(100000, 'x')}}, opts);
  EXPECT_TRUE(big.status().IsCode(ErrorCode::kShutdown)) << big.status().ToString();
}

// Options small enough for a test: every limit well under a second.
ServerOptions TightOptions() {
  ServerOptions o;
  o.head_timeout = 300ms;
  o.first_call_timeout = 300ms;
  o.idle_timeout = 600ms;
  o.frame_timeout = 300ms;
  o.max_connections = 4;
  return o;
}

class RpcServerLimitsTest : public RpcServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(TightOptions());
    ASSERT_TRUE(server_
                    ->RegisterDelivering(
                        "Svc",
                        {{"Get",
                          [this](const Record& r) -> Result<Server::Response> {
                            ++ran_;
                            return Server::Response{r, nullptr};
                          }}},
                        [this](std::string_view, std::string_view) {
                          ++admitted_;
                          return Status::OK();
                        })
                    .ok());
    ASSERT_TRUE(server_->Start("127.0.0.1", 0).ok());
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  std::atomic<int> admitted_{0}, ran_{0};
};

TEST_F(RpcServerLimitsTest, HostileFrameIsRefusedBeforeAnyDecodingWithMemoryBounded) {
  const std::string flood = EmptyContainerFlood();
  std::string header;
  ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Svc.Get", 1}), &header).ok());
  const long rss_before = ProcStatus("VmRSS");
  ResetPeakRss();
  for (int round = 0; round < 2; ++round) {
    // As the call header, and as the request after a valid header.
    auto s = RawRpc();
    if (round == 1) {
      ASSERT_TRUE(s->WriteAll(header, 5s).ok());
    }
    s->WriteAll(flood, 5s).IgnoreError();  // cut off early
    EXPECT_TRUE(ClosedByServer(*s)) << round;
  }
  const long peak_growth_kib = ProcStatus("VmHWM") - rss_before;
  std::printf("peak RSS growth under two 8 MiB floods: %ld KiB\n", peak_growth_kib);
  EXPECT_LT(peak_growth_kib, 16 * 1024);
  EXPECT_EQ(admitted_.load(), 0);
  EXPECT_EQ(ran_.load(), 0);
  auto c = NewClient();
  EXPECT_TRUE(c->Call("Svc.Get", Record{{"x", 1}}).ok());
  EXPECT_EQ(admitted_.load(), 1);
}

TEST_F(RpcServerLimitsTest, ConnectionsOverTheCapAreClosed) {
  auto captured = std::make_shared<CapturingWriter>();
  log::AgentLogger().AddFilter("cap-test", log::Level::DEBUG, captured);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) held.push_back(NewClient());
  AwaitOpenConnections(4);
  auto extra = Raw();
  EXPECT_TRUE(ClosedByServer(*extra));
  EXPECT_FALSE(Client::Dial(addr_, 5s).ok());
  EXPECT_TRUE(captured->Has("refused: 4 connections open, the limit"));
  log::AgentLogger().ClearFilters();
  // The held ones keep working; a freed place is taken again.
  for (auto& c : held) EXPECT_TRUE(c->Call("Svc.Get", Record::object()).ok());
  held.pop_back();
  AwaitOpenConnections(3);
  auto again = NewClient();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Call("Svc.Get", Record::object()).ok());
}

TEST_F(RpcServerLimitsTest, SilentAndIdlePeersAreClosedHealthyOnesKept) {
  auto silent = Raw();           // says nothing at all
  auto no_call = RawRpc();       // CONNECT, then nothing
  auto idle = NewClient();       // one call, then nothing
  ASSERT_TRUE(idle->Call("Svc.Get", Record::object()).ok());
  auto healthy = NewClient();    // a call every 150 ms
  std::atomic<int> healthy_ok{0};
  std::thread caller([&] {
    for (int i = 0; i < 10; ++i) {
      if (healthy->Call("Svc.Get", Record{{"i", i}}).ok()) ++healthy_ok;
      std::this_thread::sleep_for(150ms);
    }
  });
  EXPECT_TRUE(ClosedByServer(*silent));
  EXPECT_TRUE(ClosedByServer(*no_call));
  caller.join();
  EXPECT_EQ(healthy_ok.load(), 10);
  // By now (1.5 s) the idle one has been closed after its 600 ms.
  EXPECT_TRUE(idle->IsShutdown());
  EXPECT_FALSE(healthy->IsShutdown());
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

// Methods that run on the reactor thread: "Quick.Echo" always (its reply
// written in place), "Quick.Maybe" only when the request says so (else on a
// call thread, held by the gate), "Quick.Big" a reply larger than the
// socket buffers, "Quick.Unwritable" a body writer that fails.
class RpcReactorMethodsTest : public RpcServerTest {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.call_threads = 2;
    server_ = std::make_unique<Server>(opts);
    Gate* gate = &gate_;
    std::atomic<int>* undone = &undone_;
    auto echo = [](const Server::CallContext&, const Record& r) -> Result<Server::Response> {
      Server::Response out;
      out.write_body = [r](std::string* buf) { return AppendRecord(r, buf); };
      return out;
    };
    auto maybe = [gate](const Server::CallContext&, const Record& r) -> Result<Server::Response> {
      if (!r.value("quick", false)) gate->Enter();
      return Server::Response{r, nullptr};
    };
    auto big = [undone](const Server::CallContext&, const Record&) -> Result<Server::Response> {
      Server::Response out;
      out.write_body = [](std::string* buf) {
        CborWriter w(buf);
        w.Map(1);
        w.Text("pad");
        w.Text(std::string(6u << 20, 'p'));
        return Status::OK();
      };
      out.undelivered = [undone] { ++*undone; };
      return out;
    };
    auto unwritable = [undone](const Server::CallContext&,
                               const Record&) -> Result<Server::Response> {
      Server::Response out;
      out.write_body = [](std::string* buf) {
        CborWriter(buf).Map(1);  // a half-written record is dropped
        return Status::Error("no room for the answer");
      };
      out.undelivered = [undone] { ++*undone; };
      return out;
    };
    auto always = [](const Record&) { return true; };
    ASSERT_TRUE(
        server_
            ->RegisterMethods(
                "Quick", {{"Echo", echo, always},
                          {"Maybe", maybe, [](const Record& r) { return r.value("quick", false); }},
                          {"Big", big, always},
                          {"Unwritable", unwritable, always}})
            .ok());
    ASSERT_TRUE(server_->Start("127.0.0.1", 0).ok());
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }
};

TEST_F(RpcReactorMethodsTest, QuickCallsAreAnsweredWhileEveryCallThreadIsBusy) {
  auto slow = NewClient();
  std::atomic<int> slow_done{0};
  std::vector<std::thread> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.emplace_back([&, i] {
      auto r = slow->Call("Quick.Maybe", Record{{"i", i}});
      EXPECT_TRUE(r.ok()) << r.status().ToString();
      ++slow_done;
    });
  }
  gate_.AwaitWaiters(2);  // both call threads are held
  auto c = NewClient();
  for (int i = 0; i < 50; ++i) {
    auto r = c->Call("Quick.Echo", Record{{"n", i}, {"s", std::string(i, 's')}});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ(*r, (Record{{"n", i}, {"s", std::string(i, 's')}}));
    auto m = c->Call("Quick.Maybe", Record{{"quick", true}, {"n", i}});
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    EXPECT_EQ((*m)["n"], i);
  }
  EXPECT_EQ(slow_done.load(), 0);
  gate_.Open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(slow_done.load(), 2);
  EXPECT_EQ(server_->CallCount("Quick.Echo"), 50u);
}

TEST_F(RpcReactorMethodsTest, RepliesWrittenInPlaceArriveWholeOrFailTheCall) {
  auto c = NewClient();
  // More than the socket takes at once: the rest waits in the queue while
  // the reactor goes on, and arrives behind the first bytes.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = c->Call("Quick.Big", Record::object());
      if (r.ok() && (*r)["pad"].get_ref<const std::string&>() == std::string(6u << 20, 'p')) ++ok;
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto r = c->Call("Quick.Echo", Record{{"n", i}});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ((*r)["n"], i);
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(undone_.load(), 0);
  // A body that cannot be written fails the call with its reason and undoes
  // what the method did; the connection stays usable.
  auto f = c->Call("Quick.Unwritable", Record::object());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().message(), "no room for the answer");
  EXPECT_EQ(undone_.load(), 1);
  auto r = c->Call("Quick.Echo", Record{{"after", true}});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r, (Record{{"after", true}}));
  // A peer gone before its large reply is taken: the reply is undone.
  {
    auto s = RawRpc();
    std::string call;
    ASSERT_TRUE(AppendFrame(ToRecord(CallHeader{"Quick.Big", 1}), &call).ok());
    ASSERT_TRUE(AppendFrame(Record::object(), &call).ok());
    ASSERT_TRUE(s->WriteAll(call, 5s).ok());
    for (int i = 0; i < 500 && server_->CallCount("Quick.Big") < 4; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  for (int i = 0; i < 500 && undone_.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(undone_.load(), 2);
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
