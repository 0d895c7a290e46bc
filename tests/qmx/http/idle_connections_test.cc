// Idle connections of a client: the background reaper closes those their
// peer has closed and those idle past the idle time-out, and a client keeps
// no more idle connections than its bound, all hosts together. Its own
// process, so the reaper's interval set here touches no other test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "qmx/http/http.h"
#include "qmx/http/script_server.h"
#include "qmx/http/transport_options.h"

namespace fl::qmx::http {
namespace {

using std::chrono::milliseconds;
using testpeer::Answer;
using testpeer::Conn;
using testpeer::ScriptServer;

Request Get(const ScriptServer& s) {
  Request r;
  r.SetEndpoint(s.host());
  r.SetMethod("GET");
  r.SetUri("/o");
  r.SetTimeout(30);
  return r;
}

// TCP sockets of this process in the CLOSE_WAIT state (the peer has
// closed, this side has not), from /proc.
int CloseWaitSockets() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "08" && inodes.count(inode) > 0) ++n;
    }
  }
  return n;
}

// Waits up to five seconds for `done`.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

// Holds requests in batches of `n`: each waits until its batch is all in,
// so `n` exchanges at once hold `n` connections at once.
struct Gate {
  explicit Gate(int n) : n(n) {}
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    const int batch_end = (arrived / n + 1) * n;
    ++arrived;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived >= batch_end; });
  }
  const int n;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
};

// Answers "x" to every request, each through `gate`; with `idle_close`,
// closes a connection idle that long.
ScriptServer::Handler Gated(Gate& gate, milliseconds idle_close = milliseconds(10000)) {
  return [&gate, idle_close](Conn& c) {
    while (c.ReadRequest(idle_close)) {
      gate.Pass();
      if (!c.Write(Answer(200, "OK", "x"))) return;
    }
  };
}

// Runs `n` exchanges at once against each server; the number that failed.
int RunAtOnce(Client& client, const std::vector<const ScriptServer*>& servers, int n) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const ScriptServer* s : servers) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, s] {
        auto r = client.Execute(Get(*s));
        if (!r.ok() || *ReadAll(*r->Body()) != "x") failures++;
      });
    }
  }
  for (auto& t : threads) t.join();
  return failures.load();
}

TEST(IdleConnectionsTest, ClosedByThePeerAreClosedInTheBackground) {
  // No reaper round while the connections are set up and the peer closes
  // them, so their CLOSE_WAIT state is seen first.
  SetIdleReapIntervalForTesting(std::chrono::hours(1));
  Gate gate(4);
  ScriptServer s(Gated(gate, milliseconds(100)));  // closes connections idle 100 ms
  Client client{ClientOptions{}};
  ASSERT_EQ(RunAtOnce(client, {&s}, 4), 0);
  EXPECT_EQ(s.accepted(), 4);
  ASSERT_TRUE(WaitFor([] { return CloseWaitSockets() == 4; })) << CloseWaitSockets();
  EXPECT_EQ(client.Counters().idle_connections, 4u);

  SetIdleReapIntervalForTesting(milliseconds(20));
  EXPECT_TRUE(WaitFor([] { return CloseWaitSockets() == 0; })) << CloseWaitSockets();
  EXPECT_EQ(client.Counters().idle_connections, 0u);
  EXPECT_EQ(client.Counters().idle_closed, 4u);

  // The next requests go out on new connections and work.
  EXPECT_EQ(RunAtOnce(client, {&s}, 4), 0);
  EXPECT_EQ(s.accepted(), 8);
  EXPECT_EQ(client.Counters().resends_refused, 0u);
}

TEST(IdleConnectionsTest, IdlePastTheTimeOutAreClosedAndYoungerOnesReused) {
  SetIdleReapIntervalForTesting(milliseconds(20));
  std::atomic<int> closed_by_client{0};
  // A server that would keep every connection open for ten seconds.
  ScriptServer s([&](Conn& c) {
    while (c.ReadRequest()) {
      if (!c.Write(Answer(200, "OK", "x"))) return;
    }
    if (c.peer_closed()) closed_by_client++;
  });
  ClientOptions o;
  o.limits.idle_timeout = milliseconds(1500);
  Client client(o);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Execute(Get(s));
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    ASSERT_EQ(*ReadAll(*r->Body()), "x");
  }
  // The reaper leaves a connection alone while it is young and healthy.
  EXPECT_EQ(s.accepted(), 1);
  EXPECT_EQ(client.Counters().new_connections, 1u);

  EXPECT_TRUE(WaitFor([&] { return closed_by_client.load() == 1; }));
  EXPECT_EQ(client.Counters().idle_connections, 0u);
  EXPECT_EQ(client.Counters().idle_closed, 1u);
}

TEST(IdleConnectionsTest, IdleCountIsBoundedPerClientAcrossHosts) {
  SetIdleReapIntervalForTesting(std::chrono::hours(1));
  struct Case {
    long per_host, per_client;
    int at_once;  // exchanges at once against each of two hosts
    uint64_t idle;
  } cases[] = {
      {500, 3, 4, 3},    // the client's bound is the tighter one
      {2, 64, 4, 4},     // two per host
      {500, 64, 8, 16},  // under both bounds, everything is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.per_host << "/" << c.per_client);
    Gate ga(c.at_once), gb(c.at_once);
    ScriptServer a(Gated(ga)), b(Gated(gb));
    ClientOptions o;
    o.limits.max_idle_connections = c.per_host;
    o.limits.max_idle_connections_per_client = c.per_client;
    Client client(o);
    ASSERT_EQ(RunAtOnce(client, {&a, &b}, c.at_once), 0);
    EXPECT_EQ(a.accepted() + b.accepted(), 2 * c.at_once);
    EXPECT_EQ(client.Counters().idle_connections, c.idle);
    EXPECT_EQ(client.Counters().idle_closed, 2 * c.at_once - c.idle);

    // What is kept is used: one more round opens only what was closed.
    ASSERT_EQ(RunAtOnce(client, {&a, &b}, c.at_once), 0);
    EXPECT_EQ(client.Counters().new_connections, 2 * c.at_once + (2 * c.at_once - c.idle));
    EXPECT_EQ(client.Counters().idle_connections, c.idle);
  }
}

}  // namespace
}  // namespace fl::qmx::http
