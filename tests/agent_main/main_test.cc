// Runs the ferrolane-agent executable as a subprocess: command line, exit
// statuses, start-up messages, role selection and the shutdown order.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/control_plane_peer_testutil.h"
#include "common/rpc/server.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "mig_worker/rsa_testutil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// FERROLANE_AGENT_BIN takes precedence. Otherwise the path is built from the test binary's own:
// one parent_path() drops the file name, the next its directory, so /b/tests/main_test gives
// /b/src/agent_main/ferrolane-agent. An override has to be an absolute path, because SetUp checks
// it from the test's directory while the child uses it after chdir.
fs::path AgentBinary() {
  if (const char* env = std::getenv("FERROLANE_AGENT_BIN")) return env;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "src" / "agent_main" /
         "ferrolane-agent";
}

// A file that does not exist reads as an empty string and raises no error. WaitForText depends on
// this, since it starts polling before the daemon has created its log.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0 makes the kernel pick a free port and getsockname reads it back. The socket is
// closed before returning, so the port is not reserved: whoever is to use it still has to bind it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One run of the executable, with its output captured in the files stdout and stderr under `dir`.
// A later Process on the same directory truncates both files, so read Out() and Err() before
// starting the next one. The output is complete only once Wait() has returned.
class Process {
 public:
  // `nofile_soft` > 0 starts the process with that soft open-file limit.
  Process(std::vector<std::string> args, const fs::path& dir, rlim_t nofile_soft = 0)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    // Taken before fork, so ElapsedSeconds() covers the child's whole life and can be held against
    // a lower bound.
    start_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      if (nofile_soft > 0) {
        struct rlimit lim {};
        // The current limits are read first so that the hard limit is passed back unchanged and
        // only the soft one moves. Limits survive execv, so setting them here is enough.
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = nofile_soft;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
      }
      // The redirection comes before chdir so that a relative `dir` would name the same files here
      // as it does for the parent. The redirected descriptors stay open across execv.
      FILE* o = std::freopen(out_.c_str(), "w", stdout);
      FILE* e = std::freopen(err_.c_str(), "w", stderr);
      (void)o;
      (void)e;
      // Run from the test's own directory, so that any relative path the daemon uses ends up where
      // TearDown removes it.
      if (chdir(dir.c_str()) != 0) _exit(127);
      // execv wants mutable char pointers ending in a null. They point into `bin` and the by-value
      // `args`, which both have to stay alive and unmodified until the call.
      std::vector<char*> argv;
      std::string bin = AgentBinary().string();
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only if execv failed. _exit, unlike exit, skips the exit handlers and stdio
      // buffers that the child copied from the test process.
      _exit(127);
    }
  }
  ~Process() {
    // Covers a test that returns early from a failed ASSERT: the child is killed and reaped, so it
    // cannot go on holding the port. The pid test matters because after a failed fork pid_ is -1,
    // and kill(-1, ...) signals every process the user may signal.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Use only before Wait(): once the child is reaped, the system may give its pid to another
  // process.
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Exit status, or 128+signal when killed.
  int Wait() {
    // Blocks with no time limit, so a daemon that does not exit hangs the test here.
    int st = 0;
    waitpid(pid_, &st, 0);
    // Tells the destructor that the pid no longer belongs to this object.
    waited_ = true;
    elapsed_ = Clock::now() - start_;
    // For example, a child ended by SIGKILL (9) gives 137, which cannot be confused with the
    // daemon's own statuses 0, 1 and 2.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return WEXITSTATUS(st);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Zero until Wait() has returned, since only Wait() sets elapsed_.
  double ElapsedSeconds() const { return std::chrono::duration<double>(elapsed_).count(); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool waited_ = false;
  Clock::time_point start_;
  Clock::duration elapsed_{};
};

// Waits until `file` contains `text` (up to 15 s).
bool WaitForText(const fs::path& file, const std::string& text) {
  auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    // The whole file is read again on each pass, so text written in pieces is still found once it
    // is complete.
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives each test its own directory, key file, port and control plane peer. The usual order in a
// test is WriteConf, then Process, then WaitForText on a log, then Signal and Wait. Settings such
// as key_file_ have to be changed before WriteConf, which copies them into the file.
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep tests that run at the same time apart. A directory left
    // behind by an earlier process with the same pid is removed first.
    dir_ = fs::temp_directory_path() /
           ("fl_main_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf");
    // A fatal failure in SetUp makes gtest skip the test body, so a missing executable is reported
    // once here instead of as a series of odd exit statuses.
    ASSERT_TRUE(fs::exists(AgentBinary())) << AgentBinary();
    key_file_ = dir_ / "conf" / "transfer_key.pem";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any child reads it.
    std::ofstream(key_file_) << rsa_.Pkcs8Pem();
    // The agent role registers with this control plane: no tasks yet.
    control_plane_.Answer("initialization", 200, R"({"statusCode":1,"agentToken":"tok"})");
    control_plane_.Answer("listTask", 200, R"({"statusCode":3,"message":"no task"})");
    control_plane_.Answer("quit", 200, "{}");
  }
  void TearDown() override {
    task_server_.reset();
    fs::remove_all(dir_);
  }

  // A worker-only process fetches from a task server at port_ (its
  // configuration's); this one stands in for the agent.
  void ServeTasks() {
    // A test may write several worker configurations; the server already listening on port_ is
    // kept, as binding the port again would fail.
    if (task_server_) return;
    task_manager_ = fl::common::NewTaskManager(100, fl::common::QuotaCfg{1000, 1 << 30, 60});
    // The address and token match AgentServer and SecurityToken in WriteConf; change them
    // together.
    auto s = fl::common::ServeTaskServer("127.0.0.1", port_, "token", task_manager_.get());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    task_server_ = std::move(*s);
  }

  // Writes a full agent.conf and puts the task server in the state that the role needs. `extra`
  // lands at the end of [Agent] and `extra_worker` at the end of [Worker], each directly before
  // the next section header, so both have to end in a newline. They may repeat a key that is
  // already set or open sections of their own.
  void WriteConf(const std::string& type, bool mix, const std::string& extra_worker = "",
                 const std::string& extra = "") {
    if (type == "worker") {
      ServeTasks();
    } else {
      // The process under test has to bind port_ itself, so a server left from an earlier worker
      // configuration must let go of it first.
      task_server_.reset();  // the agent serves its own
    }
    std::ofstream f(dir_ / "conf" / "agent.conf");
    f << "[Account]\nAccessKeyId = ak\nSecretAccessKey = sk\n"
      << "[Log]\nLogPath = " << (dir_ / "log").string() << "\nLogLevel = info\nLogSave = 3\n"
      << "[Server]\nHost = " << control_plane_.Endpoint() << "\nPath = " << control_plane_.Path()
      << "\n"
      << "[Agent]\nType = " << type << "\nMixWoker = " << (mix ? "true" : "false")
      << "\nMaxCpus = 2\nRPCServerListenPort = " << port_
      << "\nOnlineTaskMaxNum = 100\nTaskExpireTime = 60\nDispatchMaxRetryTimes = 3"
      << "\nSecurityToken = token\nDataPath = " << (dir_ / "data").string()
      << "\nConfAutoLoadInterval = 0\n"
      << extra << "[Worker]\nAgentServer = 127.0.0.1\nHttpConnectTimeout = 1000\nMaxConcurrency = 4"
      << "\nMaxBandWidth = 100\nRPCRequestMaxTasks = 10\nMigrateMaxRetryTimes = 3"
      << "\nMultiMaxConcurrency = 2\nBlockSize = 8388608\nRsaPrivateKeyFile = "
      << key_file_.string() << "\n"
      << extra_worker << "[FlowControl]\nQps = 100\nBandWidth = 100\nFlowControlInterval = 10\n";
  }
  std::vector<std::string> ConfArgs() const { return {"-c", (dir_ / "conf").string()}; }

  fl::testing::ControlPlanePeer control_plane_;
  fl::testing::TestRsaKey rsa_{1024};
  fs::path dir_, key_file_;
  int port_ = FreePort();
  // Declared before task_server_, which works on a raw pointer to it. Members are destroyed in
  // reverse order, so the server goes first.
  std::unique_ptr<fl::common::TaskManager> task_manager_;
  std::unique_ptr<fl::common::rpc::Server> task_server_;
};

TEST_F(MainTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has, out_lacks;
  } cases[] = {
      {{"-h"}, 0, "", "root path of config file (default \"../conf\")", "ferrolane agent"},
      {{"-h", "-v"}, 0, "", "to show version of agent", "ferrolane agent"},
      {{"-v"}, 0, "ferrolane agent v1.0.4 from ", "", ""},
      {{"-x"}, 2, "", "flag provided but not defined: -x", ""},
      {{"-c"}, 2, "", "flag needs an argument: -c", ""},
  };
  // Every case needs a fresh process. An expectation left empty is met trivially, since find() of
  // an empty string succeeds at position 0; for the same reason out_lacks has to be skipped when
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Process p(c.args, dir_);
    EXPECT_EQ(p.Wait(), c.status);
    EXPECT_NE(p.Out().find(c.out_has), std::string::npos) << p.Out();
    EXPECT_NE(p.Err().find(c.err_has), std::string::npos) << p.Err();
    if (!c.out_lacks.empty()) {
      EXPECT_EQ(p.Out().find(c.out_lacks), std::string::npos);
    }
    // A usage error also prints the flag list, recognised here by the entry for -c.
    if (c.status == 2) {
      EXPECT_NE(p.Err().find("-c string"), std::string::npos);
    }
  }
  Process v({"-v"}, dir_);
  v.Wait();
  const std::string out = v.Out();
  ASSERT_FALSE(out.empty());
  // A newline at the end and exactly one in total means that the version is a single, complete
  // line.
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(MainTest, StartupFailuresPrintTheirMessageAndExitOneAfterASecond) {
  {
    Process p(ConfArgs(), dir_);  // no agent.conf at all
    EXPECT_EQ(p.Wait(), 1);
    // rfind with position 0 is a prefix test: it can match only at the start, so nothing may be
    // printed before the message.
    EXPECT_EQ(p.Out().rfind("main():err in loadConfigure:", 0), 0u) << p.Out();
    // Slightly under the one second expected, to leave room for timer and clock granularity.
    EXPECT_GE(p.ElapsedSeconds(), 0.95);
  }
  {
    WriteConf("agent", false, "", "NoSuchKey = 1\n");
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Out().find("main():err in loadConfigure:"), std::string::npos) << p.Out();
    EXPECT_NE(p.Out().find("NoSuchKey"), std::string::npos) << p.Out();
  }
  {
    // The role name is case sensitive: "Agent" is refused although "agent" is valid.
    WriteConf("Agent", false);
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Out().find("agent.type Agent not valid, it's mast be agent or worker.\n"),
              std::string::npos);
    EXPECT_NE(p.Out().find("main():err in check configure:conf check faild: Agent.Type must be "
                           "agent or worker, got \"Agent\"\n"),
              std::string::npos)
        << p.Out();
    EXPECT_TRUE(fs::exists(dir_ / "log"));  // the log directory was made first
    EXPECT_GE(p.ElapsedSeconds(), 0.95);
  }
  {
    // Replaces the answer from SetUp. The peer's message text has to reach the user unchanged.
    control_plane_.SetAnswer("initialization", 200,
                             R"({"statusCode":2,"message":"user has no tasks"})");
    WriteConf("agent", false);
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Out().find("agent static variable init err: user has no tasks\n"),
              std::string::npos)
        << p.Out();
  }
  {
    // Binary junk must be an error, never a crash.
    std::ofstream(dir_ / "conf" / "agent.conf") << std::string("\0\xff[\x01\"\\", 7) << "\n=\n";
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Out().find("main():err in loadConfigure:"), std::string::npos) << p.Out();
  }
}

// Configuration errors name what failed: the file that sets nothing, the
// key and line of a bad value.
TEST_F(MainTest, ConfigurationErrorsNameTheFileOrKeyAndLine) {
  {
    std::ofstream(dir_ / "conf" / "agent.conf") << "# nothing set yet\n";
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    // Compares the whole output, so any additional line fails the test as well.
    EXPECT_EQ(p.Out(), "main():err in loadConfigure:" + (dir_ / "conf" / "agent.conf").string() +
                           " is empty (no settings)\n");
  }
  {
    WriteConf("agent", false, "MaxConcurrency = 16x\n");
    // The line of the bad value, counted in the file as written.
    int line = 0;
    {
      std::ifstream in(dir_ / "conf" / "agent.conf");
      std::string text;
      for (int n = 1; std::getline(in, text); ++n) {
        // WriteConf has already written "MaxConcurrency = 4" in the same section, so the full text
        // is compared to find the bad line. Searching for it keeps the test valid when WriteConf
        // gains or loses lines.
        if (text == "MaxConcurrency = 16x") line = n;
      }
    }
    ASSERT_GT(line, 0);
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Out(), "main():err in loadConfigure:Worker.MaxConcurrency (line " +
                           std::to_string(line) +
                           "): failed to parse \"16x\" as int64: invalid syntax\n");
  }
}

// `-check` and start-up agree: what start-up refuses fails the check with
// the same reason, and a configuration that starts passes it.
TEST_F(MainTest, CheckFailsWhatStartUpRefuses) {
  // This second SecurityToken follows the "token" that WriteConf sets. The expected message counts
  // 1 character, the length of "x", so the later value is the one in force.
  WriteConf("agent", false, "", "SecurityToken = x\n");
  const std::string reason =
      "conf check faild: Agent.SecurityToken must be at least 2 characters, got 1";
  {
    Process p({"-check", "-c", (dir_ / "conf").string()}, dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Out(), "fail  configuration: " + reason + "\n");
  }
  {
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Out().find("main():err in check configure:" + reason + "\n"), std::string::npos)
        << p.Out();
  }
  WriteConf("agent", false);
  Process p({"-check", "-c", (dir_ / "conf").string()}, dir_);
  EXPECT_EQ(p.Wait(), 0) << p.Out();
  EXPECT_NE(p.Out().find("ok    control plane: " + control_plane_.Endpoint() +
                         control_plane_.Path() + " accepted the account's keys"),
            std::string::npos)
      << p.Out();
  EXPECT_EQ(control_plane_.Calls("initialization").size(), 0u) << "the check registers nothing";
}

TEST_F(MainTest, WorkerOnlyDrainsAndExitsOne) {
  WriteConf("worker", true, "ShutdownTimeout = 30\n");  // MixWoker ignored for a worker
  Process p(ConfArgs(), dir_);
  // Signal only after the start message. A SIGTERM that came before the daemon handles it would
  // kill the process, and Wait() would return 143 (128 + 15) instead of 1.
  ASSERT_TRUE(WaitForText(dir_ / "log" / "worker.log.wf", "agent-worker start"));
  auto sent = Clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
  double after = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_GE(after, 0.95);
  // Far below the configured timeout of 30, so the drain ended because nothing was running and not
  // because time ran out.
  EXPECT_LT(after, 10);
  std::string log = ReadFile(dir_ / "log" / "worker.log.wf");
  EXPECT_NE(log.find("now mig_worker concurrency chan len is: 0, waiting..."), std::string::npos)
      << log;
  EXPECT_LT(log.find("waiting..."), log.find("agent-worker shutdown success"));
  EXPECT_EQ(log.find("context time out done"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "log" / "agent.log"));
  EXPECT_FALSE(fs::exists(dir_ / "data"));  // the data directory is the agent's only
}

TEST_F(MainTest, WorkerWithoutTaskServerFailsInit) {
  WriteConf("worker", false);
  // Has to follow WriteConf, which has just started the server for the worker role.
  task_server_.reset();  // nothing listens at the configured address
  Process p(ConfArgs(), dir_);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Out().rfind("agent-worker init failed, ", 0), 0u) << p.Out();
  EXPECT_GE(p.ElapsedSeconds(), 0.95);
  EXPECT_NE(ReadFile(dir_ / "log" / "worker.log.wf").find("rpc dailing err: "), std::string::npos);
}

// A worker, alone or inside an agent, whose transfer key cannot be used
// does not start: every transfer's keys come encrypted, so it could copy
// nothing. The message names the file; a PKCS#1 key gets the command that
// converts it, and the converted key is accepted.
TEST_F(MainTest, WorkerWithAnUnusableTransferKeyDoesNotStart) {
  const std::string key = key_file_.string();
  struct Case {
    std::string name;
    std::string content;  // of the key file; "<none>": no file
    std::string out_has;
  } cases[] = {
      {"no file", "<none>",
       "main():err in worker transfer key:transfer key " + key +
           " cannot be read: No such file or directory\n"},
      {"no PEM block", "not a key\n",
       "main():err in worker transfer key:transfer key " + key +
           " is unusable: private key error!\n"},
      {"PKCS#1", rsa_.Pkcs1Pem(),
       "; it is a PKCS#1 key (BEGIN RSA PRIVATE KEY) and the worker reads PKCS#8: convert it "
       "with \"openssl pkcs8 -topk8 -nocrypt -in " +
           key + " -out " + key + ".pk8\" and set Worker.RsaPrivateKeyFile to " + key + ".pk8\n"},
  };
  for (const auto& c : cases) {
    // With `agent` true the configuration also sets MixWoker, so the worker runs inside the agent
    // process. Both roles must refuse the key with the same message.
    for (bool agent : {false, true}) {
      SCOPED_TRACE(c.name + (agent ? ", in-process worker" : ", worker"));
      fs::remove(key_file_);
      if (c.content != "<none>") std::ofstream(key_file_) << c.content;
      WriteConf(agent ? "agent" : "worker", agent);
      Process p(ConfArgs(), dir_);
      EXPECT_EQ(p.Wait(), 1);
      EXPECT_NE(p.Out().find(c.out_has), std::string::npos) << p.Out();
      EXPECT_GE(p.ElapsedSeconds(), 0.95);
      // No key material: neither the PEM frame nor its first line of data.
      EXPECT_EQ(p.Out().find("-----"), std::string::npos) << p.Out();
      // Only PEM content has a data line to look for: 40 characters from the line after the
      // header. The message may name "BEGIN RSA PRIVATE KEY", because it does so without the
      // dashes.
      if (c.content.rfind("-----", 0) == 0) {
        const size_t nl = c.content.find('\n');
        EXPECT_EQ(p.Out().find(c.content.substr(nl + 1, 40)), std::string::npos) << p.Out();
      }
      // The refusal comes before the worker's log is created, so standard output is the only place
      // to find the reason.
      EXPECT_FALSE(fs::exists(dir_ / "log" / "worker.log.wf"));
    }
  }
  // Neither role had started: the control plane never heard of the agent.
  EXPECT_TRUE(control_plane_.Calls("initialization").empty());

  // The conversion the message gives makes a key the worker starts with.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  std::ofstream(key_file_) << rsa_.Pkcs1Pem();
  ASSERT_EQ(
      std::system(("openssl pkcs8 -topk8 -nocrypt -in " + key + " -out " + key + ".pk8").c_str()),
      0);
  // WriteConf puts key_file_ into RsaPrivateKeyFile, so the switch to the converted key has to
  // come before it.
  key_file_ = key + ".pk8";
  WriteConf("worker", false, "ShutdownTimeout = 0\n");
  Process p(ConfArgs(), dir_);
  ASSERT_TRUE(WaitForText(dir_ / "log" / "worker.log.wf", "agent-worker start")) << p.Out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
}

TEST_F(MainTest, BrokenPipeSignalDoesNotEndTheDaemon) {
  WriteConf("worker", false, "ShutdownTimeout = 0\n");
  Process p(ConfArgs(), dir_);
  ASSERT_TRUE(WaitForText(dir_ / "log" / "worker.log.wf", "agent-worker start"));
  p.Signal(SIGPIPE);
  // Gives SIGPIPE time to act alone. If it killed the daemon, Wait() would return 141 (128 + 13).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);  // the orderly exit, not 128 + SIGPIPE
  EXPECT_NE(ReadFile(dir_ / "log" / "worker.log.wf").find("agent-worker shutdown success"),
            std::string::npos);
}

// LogSave = 4294967297 is 2^32 + 1, which cut to 32 bits would be 1. ShutdownTimeout is 2^63 - 1,
// the largest int64. The extra text reopens [Log] to override LogSave and then returns to
// [Worker], so that whatever WriteConf appends stays in the right section.
TEST_F(MainTest, OutOfRangeSettingsAreNotWrapped) {
  // A kept-backup count beyond 32 bits keeps every backup; wrapped, it would
  // prune down to one.
  fs::create_directories(dir_ / "log");
  // Three files, so that pruning down to one would visibly delete some.
  const std::vector<std::string> backups = {"worker.log.wf.2020010100", "worker.log.wf.2020010101",
                                            "worker.log.wf.2020010102"};
  for (const auto& b : backups) std::ofstream(dir_ / "log" / b) << "old\n";
  // A drain bound too large for the clock still waits instead of timing out
  // at once.
  WriteConf("worker", false,
            "ShutdownTimeout = 9223372036854775807\n[Log]\nLogSave = 4294967297\n[Worker]\n");
  Process p(ConfArgs(), dir_);
  ASSERT_TRUE(WaitForText(dir_ / "log" / "worker.log.wf", "agent-worker start"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
  for (const auto& b : backups) EXPECT_TRUE(fs::exists(dir_ / "log" / b)) << b;
  std::string log = ReadFile(dir_ / "log" / "worker.log.wf");
  EXPECT_NE(log.find("now mig_worker concurrency chan len is: 0, waiting..."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("context time out done"), std::string::npos) << log;
}

TEST_F(MainTest, SoftOpenFileLimitIsRaisedToTheHardLimit) {
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The child starts with a soft limit of 64, so a hard limit of 64 or less leaves nothing to
  // raise.
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit";
  const std::string hard = std::to_string(lim.rlim_max);
  for (const std::string type : {"worker", "agent"}) {
    SCOPED_TRACE(type);
    WriteConf(type, false);
    Process p(ConfArgs(), dir_, 64);
    const fs::path log = dir_ / "log" / (type == "agent" ? "agent.log" : "worker.log.wf");
    ASSERT_TRUE(WaitForText(log, type == "agent" ? "agent start success" : "agent-worker start"));
    // "Max open files            <soft>               <hard>               files"
    std::istringstream limits(ReadFile(fs::path("/proc") / std::to_string(p.pid()) / "limits"));
    std::string line, soft_text, hard_text;
    // The limits file exists only while the process does, so it is read before the signal is sent.
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) == 0) {
        // "Max open files" is 14 characters long; what follows are the soft and hard values in
        // that order. If the line is not found, both strings stay empty and the comparisons below
        // fail.
        std::istringstream(line.substr(14)) >> soft_text >> hard_text;
      }
    }
    EXPECT_EQ(soft_text, hard);
    EXPECT_EQ(hard_text, hard);
    EXPECT_NE(ReadFile(log).find("open file limit: " + hard + " (was 64, hard limit " + hard + ")"),
              std::string::npos)
        << ReadFile(log);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 1);
  }
}

TEST_F(MainTest, ZeroShutdownTimeoutEndsTheDrainAtTheFirstCheck) {
  WriteConf("worker", false, "ShutdownTimeout = 0\n");
  Process p(ConfArgs(), dir_);
  ASSERT_TRUE(WaitForText(dir_ / "log" / "worker.log.wf", "agent-worker start"));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  std::string log = ReadFile(dir_ / "log" / "worker.log.wf");
  EXPECT_NE(log.find("context time out done"), std::string::npos) << log;
  // With no time allowed, the drain gives up before it reports waiting even once, although no task
  // is running.
  EXPECT_EQ(log.find("waiting..."), std::string::npos);
}

TEST_F(MainTest, AgentOnlyStopsWithoutDrain) {
  WriteConf("agent", false);
  Process p(ConfArgs(), dir_);
  ASSERT_TRUE(WaitForText(dir_ / "log" / "agent.log", "agent start success"));
  // SIGQUIT would by default end the process with status 131 (128 + 3); the 1 expected below shows
  // that it takes the orderly path.
  p.Signal(SIGQUIT);
  EXPECT_EQ(p.Wait(), 1);
  std::string log = ReadFile(dir_ / "log" / "agent.log");
  EXPECT_NE(log.find("agent shutdown success"), std::string::npos) << log;
  EXPECT_NE(log.find("agent query server quit success"), std::string::npos) << log;
  // The agent signs off from the control plane exactly once.
  EXPECT_EQ(control_plane_.Calls("quit").size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "log" / "worker.log.wf"));
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
}

TEST_F(MainTest, MixedModeStopsTheAgentAfterTheWorker) {
  WriteConf("agent", true, "ShutdownTimeout = 5\n");
  Process p(ConfArgs(), dir_);
  // Each role writes its own log, and both have to be up before the signal for the shutdown of
  // both to be tested.
  ASSERT_TRUE(WaitForText(dir_ / "log" / "worker.log.wf", "agent-worker start"));
  ASSERT_TRUE(WaitForText(dir_ / "log" / "agent.log", "agent start success"));
  p.Signal(SIGTERM);
  p.Signal(SIGTERM);  // a second signal changes nothing
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(ReadFile(dir_ / "log" / "worker.log.wf").find("agent-worker shutdown success"),
            std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "log" / "agent.log").find("agent shutdown success"),
            std::string::npos);
}

TEST_F(MainTest, TaskServerPortInUseFailsStartup) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed even if old connections on the port are still in TIME_WAIT. It does not
  // let a second socket listen there while this one does.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  WriteConf("agent", false);
  Process p(ConfArgs(), dir_);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Out().find("start task serve failed: "), std::string::npos) << p.Out();
  // Closed only after the agent has exited, so the port is occupied for the whole of its start-up.
  close(fd);
}

TEST_F(MainTest, AControlPlaneAnswerThatIsNotJsonIsReportedWithItsStatus) {
  // A wrong Server.Path: the web server's error page.
  control_plane_.SetAnswer("initialization", 404,
                           "<html>\r\n<head><title>404 Not Found</title></head>\r\n</html>\r\n");
  WriteConf("agent", false);
  {
    Process p(ConfArgs(), dir_);
    EXPECT_EQ(p.Wait(), 1);
    // The quoted body is put on one line: each "\r\n" between tags becomes a single space, and the
    // one at the end disappears.
    EXPECT_NE(p.Out().find("control plane answered HTTP 404 with a body that is not JSON: "
                           "\"<html> <head><title>404 Not Found</title></head> </html>\""),
              std::string::npos)
        << p.Out();
  }
  // A page answered with 200 (a portal or proxy in front of the address).
  control_plane_.SetAnswer("initialization", 200, "<html><body>please sign in</body></html>");
  Process p(ConfArgs(), dir_);
  EXPECT_EQ(p.Wait(), 1);
  // Status 200 alone is not enough: the body has to be JSON, and the message still gives the
  // status.
  EXPECT_NE(p.Out().find("control plane answered HTTP 200 with a body that is not JSON: "
                         "\"<html><body>please sign in</body></html>\""),
            std::string::npos)
      << p.Out();
}

}  // namespace
