// The simulator's listen queue holds hundreds of pending connections: with
// the simulator stopped (SIGSTOP, so nothing is accepted), 256 connections
// opened at once all complete their handshake in the kernel's queue, and
// each is served once the simulator runs again. With a queue of 5, all but
// six would sit in SYN retransmits (1 s, 3 s, 7 s...) for as long as the
// process stays stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "qmx/tav_sim_testutil.h"

namespace fl::testing {
namespace {

constexpr int kConnections = 256;

int SoMaxConn() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int v = 0;
  f >> v;
  return v;
}

// Closes the descriptors and resumes the simulator on every way out.
struct Cleanup {
  pid_t pid;
  std::vector<int>* fds;
  ~Cleanup() {
    ::kill(pid, SIGCONT);
    for (int fd : *fds) ::close(fd);
  }
};

TEST(TavSimListenQueueTest, ManyConnectionsOpenedAtOnceAreAllQueued) {
  if (SoMaxConn() < kConnections) {
    GTEST_SKIP() << "net.core.somaxconn is below " << kConnections;
  }
  TavSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::vector<int> fds;
  Cleanup cleanup{sim.pid(), &fds};
  ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(sim.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }

  // Every handshake completes although nothing is accepted. The wait is
  // generous; a dropped SYN would be retried only after a second, and then
  // dropped again while the queue stays full.
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<bool> done(fds.size(), false);
  while (connected < kConnections && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      pollfd p{fds[i], POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
        ASSERT_EQ(err, 0) << std::strerror(err);
        done[i] = true;
        ++connected;
      }
    }
    if (connected < kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(connected, kConnections);

  // Once running again, the simulator serves every queued connection.
  ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
  const std::string request =
      "GET /__sim/faults HTTP/1.1\r\nHost: sim\r\nConnection: close\r\n\r\n";
  for (int fd : fds) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  int answered = 0;
  for (int fd : fds) {
    std::string got;
    char buf[256];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 12 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 100};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 200", 0) == 0) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
}

}  // namespace
}  // namespace fl::testing
