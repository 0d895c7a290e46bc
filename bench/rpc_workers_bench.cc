// The agent's task server under many connected workers and under a hostile
// frame, measured on a child process that runs nothing but a task manager
// and the task server (so that this process's own threads and memory do
// not count):
//   threads, rss_mib         with N idle workers connected (CONNECT done,
//                            no call), N = the benchmark argument;
//   flood_peak_mib           growth of the agent's peak RSS while one
//                            connection sends one 8 MiB frame of empty
//                            containers as its first call header;
//   flood_s                  time until the agent closed that connection.
// Workers are raw sockets here, so the figures are the agent's alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/server.h"
#include "common/task_manager.h"
#include "common/task_service.h"

namespace {

constexpr char kToken[] = "bench-token";

void RaiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A field of /proc/<pid>/status in KiB (or the count for "Threads").
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Runs the agent side in a child; returns its pid and port.
pid_t StartAgent(int* port) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(p[0]);
    RaiseOpenFileLimit();
    auto tm = fl::common::NewTaskManager(1000, fl::common::QuotaCfg{1LL << 40, 1LL << 60, 60});
    auto s = fl::common::ServeTaskServer("127.0.0.1", 0, kToken, tm.get());
    if (!s.ok()) _exit(2);
    const int port_out = (*s)->port();
    if (write(p[1], &port_out, sizeof(port_out)) != sizeof(port_out)) _exit(3);
    for (;;) pause();
  }
  close(p[1]);
  if (read(p[0], port, sizeof(*port)) != sizeof(*port)) std::abort();
  close(p[0]);
  return pid;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

// CONNECT and read the answer's head.
void Handover(int fd) {
  const std::string req = std::string("CONNECT ") + fl::common::rpc::kRpcPath + " HTTP/1.0\n\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
  std::string got;
  char c;
  while (got.size() < 2 || got.substr(got.size() - 2) != "\n\n") {
    if (read(fd, &c, 1) != 1) std::abort();
    got.push_back(c);
  }
}

std::string Flood() {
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

void BM_IdleWorkersAndFlood(benchmark::State& state) {
  RaiseOpenFileLimit();
  const int n = static_cast<int>(state.range(0));
  const std::string flood = Flood();
  for (auto _ : state) {
    int port = 0;
    const pid_t agent = StartAgent(&port);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      fds.push_back(Connect(port));
      Handover(fds.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["threads"] = static_cast<double>(ProcStatus(agent, "Threads"));
    state.counters["rss_mib"] = static_cast<double>(ProcStatus(agent, "VmRSS")) / 1024.0;

    const long rss_before = ProcStatus(agent, "VmRSS");
    std::ofstream("/proc/" + std::to_string(agent) + "/clear_refs") << "5";
    const int h = Connect(port);
    Handover(h);
    const auto t0 = std::chrono::steady_clock::now();
    size_t off = 0;
    while (off < flood.size()) {
      const ssize_t w = send(h, flood.data() + off, flood.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;  // closed by the agent
      off += static_cast<size_t>(w);
    }
    // Wait until the agent has dealt with it and closed the connection.
    pollfd p{h, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 120000) > 0 && read(h, buf, sizeof(buf)) > 0) {
    }
    state.counters["flood_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["flood_peak_mib"] =
        static_cast<double>(ProcStatus(agent, "VmHWM") - rss_before) / 1024.0;
    close(h);

    for (int fd : fds) close(fd);
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
  }
}
BENCHMARK(BM_IdleWorkersAndFlood)->Arg(1000)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
