// Child processes of the tests: programs of the build tree (simulators,
// the daemon) started, stopped and reaped by the test that needs them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fl::testing {

// The program next to the test binary's build tree, or "" (`env_name` names a variable that
// overrides it).
inline std::string FindBuiltTool(const char* env_name, const std::string& rel) {
  if (const char* env = std::getenv(env_name); env != nullptr && *env != '\0') return env;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  while (true) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    dir.resize(slash);
    std::string candidate = dir + "/" + rel;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
}

// A child process, stopped (SIGTERM, then SIGKILL after 2 s) and reaped on
// destruction. With `capture_stdout`, Start returns the first output line.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t pid() const { return pid_; }

  // Starts argv[0]; returns "" or an error text. `first_line` receives the
  // first line the child prints (waits up to 15 s) when not null.
  std::string Start(std::vector<std::string> args, std::string* first_line) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return "cannot start " + args[0] + ": " + std::strerror(rc);
    }
    if (first_line != nullptr) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (first_line->find('\n') == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        first_line->append(buf, static_cast<size_t>(n));
      }
    }
    ::close(out[0]);
    return "";
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace fl::testing
