// The pre-flight check against real files, sockets, the control-plane
// simulator (which checks signatures) and a loopback HTTP peer standing in
// for the control plane where a test chooses its Date header.
#include "agent/preflight.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/control_plane_sim_testutil.h"
#include "mig_worker/data_source.h"
#include "mig_worker/rsa_testutil.h"

namespace fl::agent {
namespace {

// A loopback HTTP server answering every GET with a well-formed (unsigned
// checked) control-plane answer and `date` as its Date header ("" sends
// none: cpp-httplib adds none of its own).
class FakeControlPlane {
 public:
  // The pattern ".*" answers GETs on any path, so the configured server path does not matter here.
  // The route is set before the thread starts and date_ is not changed afterwards, which is why
  // the handler reads it without a lock.
  explicit FakeControlPlane(std::string date) : date_(std::move(date)) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      if (!date_.empty()) res.set_header("Date", date_);
      // A refusal with statusCode 4 still counts as a control plane's answer: the case with a
      // clock two minutes off gets this body and must end with exit code 0.
      res.set_content(R"({"message":"unknown token","statusCode":4,"result":[],"totalCount":0})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread runs inside server_, so it has to be stopped and joined before the members are
  // destroyed; destroying a joinable std::thread would end the process.
  ~FakeControlPlane() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string date_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A socket listening on a loopback port (held busy while it lives).
struct BusyPort {
  BusyPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Releases the port, so a test that needs it busy must keep the object alive through its Run.
  ~BusyPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Serves as both the host's time in Run and the base for the Date headers, so the clock
// differences in the expected texts are exact to the second.
constexpr int64_t kNow = 1710490150;  // Fri, 15 Mar 2024 08:09:10 GMT

// Conf builds the configuration text, Run writes it to agent.conf in the test's directory and runs
// the check on that directory, and Find picks one result by name. The key written in SetUp is the
// one Conf points to, and the tests with a simulator hand it the same key.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel apart. Clearing the directory
    // first removes what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("fl-preflight-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the key is fully on disk before
    // a test reads it.
    std::ofstream(dir_ / "private.pem") << key_.Pkcs8Pem();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An agent with an in-process worker, everything inside the test dir, with
  // the simulator's keys. `tail` is appended: its settings override earlier
  // ones.
  std::string Conf(const std::string& host, int port, const std::string& extra_agent = "",
                   const std::string& extra_worker = "", const std::string& tail = "") const {
    // extra_agent and extra_worker land at the end of their sections, so they hold plain settings
    // ending in a newline. The tail follows [Worker] and must open its own section, as in
    // "[Log]\nLogLevel = warning\n".
    const std::string d = dir_.string();
    return "[Account]\nAccessKeyId = " + std::string(fl::testing::CpSim::kAccessKey) +
           "\nSecretAccessKey = " + fl::testing::CpSim::kSecretKey + "\n[Log]\nLogPath = " + d +
           "/log\n[Server]\nHost = " + host +
           "\n[Agent]\nType = agent\nMixWoker = true\nSecurityToken = preflight-token\n"
           "DataPath = " +
           d + "/data\nRPCServerListenPort = " + std::to_string(port) + "\n" + extra_agent +
           "[Worker]\nRsaPrivateKeyFile = " + d + "/private.pem\nMaxConcurrency = 4\n" +
           "MultiMaxConcurrency = 2\nBlockSize = 0x100000\n" + extra_worker + tail;
  }

  // `now` empty: this host's real clock.
  std::vector<CheckResult> Run(
      const std::string& conf, std::string* text = nullptr,
      std::function<int64_t()> now = [] { return kNow; }) {
    // Opening the file truncates it, so a test can call Run many times and each run sees only its
    // own configuration.
    std::ofstream(dir_ / "agent.conf") << conf;
    std::ostringstream out;
    PreflightOptions o;
    // Bounds the wait for a peer that does not answer, so such a case fails instead of hanging the
    // test.
    o.network_timeout = std::chrono::milliseconds(2000);
    o.now = std::move(now);
    // Fixed at 8 GiB so that the result of the memory check does not depend on the machine running
    // the test.
    o.host_memory_bytes = 8ull << 30;
    std::vector<CheckResult> r = RunPreflight(dir_.string(), out, o);
    if (text != nullptr) *text = out.str();
    return r;
  }

  // Null means that no check of that name was reported, which a test may expect. The pointer goes
  // into r and is valid only as long as that vector lives unchanged.
  static const CheckResult* Find(const std::vector<CheckResult>& r, const std::string& name) {
    for (const CheckResult& c : r) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  std::filesystem::path dir_;
  fl::testing::TestRsaKey key_;
};

// `conf` with its log directory below `parent`.
std::string LogUnder(std::string conf, const std::string& parent) {
  // Swaps the text from "LogPath = " up to, but not including, the newline, so the following
  // settings stay intact. The text must contain that key: without it, replace would get npos as
  // its position and throw.
  size_t at = conf.find("LogPath = ");
  size_t end = conf.find('\n', at);
  return conf.replace(at, end - at, "LogPath = " + parent + "/log");
}

// The port number is read before p is destroyed and its socket closed. Nothing reserves the port
// after that, so it is free for the agent's settings, or refuses connections where a test wants a
// closed port.
int FreePort() {
  BusyPort p;
  return p.port;
}

TEST_F(PreflightTest, AHealthySetupPassesEveryCheckWithOneLineEach) {
  // The simulator gets the same key that SetUp wrote to private.pem, and an empty task list, so
  // there is no work to hand out.
  fl::testing::CpSim cp(nlohmann::json{{"tasks", nlohmann::json::array()}}, key_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  std::string text;
  // The last argument is an empty function, which replaces the default kNow with the real clock.
  // The simulator runs in the present, and a host time from 2024 would not fit it.
  std::vector<CheckResult> r =
      Run(Conf(cp.endpoint(), FreePort(), "MetricsListen = " + std::to_string(FreePort()) + "\n"),
          &text, {});
  ASSERT_EQ(PreflightExitCode(r), 0) << text;
  std::vector<std::string> names;
  for (const CheckResult& c : r) {
    // The exit code alone is not enough here, since a warning also leaves it at 0.
    EXPECT_EQ(c.level, CheckLevel::kOk) << c.name << ": " << c.detail;
    names.push_back(c.name);
  }
  // Comparing whole vectors fixes the order of the checks too, and a check that is added or
  // skipped shows up as a difference.
  EXPECT_EQ(names, (std::vector<std::string>{"configuration", "log directory", "data directory",
                                             "transfer key", "control plane", "clock",
                                             "task server", "metrics endpoint", "worker memory"}));
  // One newline per result means that no detail text spreads over several lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(r.size()));
  EXPECT_NE(text.find("ok    control plane: " + cp.endpoint() +
                      "/v1/agent accepted the account's keys (a signed task listing answered "
                      "AGENT_TOKEN_EXPIRE)"),
            std::string::npos)
      << text;
  // Conf sets MaxConcurrency 4, MultiMaxConcurrency 2 and BlockSize 0x100000, which is 1 MiB: 4 x
  // 2 x 1 MiB = 8 MiB.
  EXPECT_NE(text.find("part buffers may take 8 MiB"), std::string::npos) << text;
  // The keys were proven by one listing; nothing registered or reported.
  EXPECT_EQ(cp.Calls("list").size(), 1u) << cp.Calls().dump();
  EXPECT_EQ(cp.Calls("init").size(), 0u);
  EXPECT_EQ(cp.Calls("update").size(), 0u);
  EXPECT_EQ(cp.State()["tokens"].size(), 0u) << cp.State().dump();
}

// Everything that start-up refuses (or would run differently than written)
// fails the check: the keys and the path proven against the simulator, which
// checks signatures, and the settings validation refuses.
TEST_F(PreflightTest, WhatStartUpRefusesFailsTheCheck) {
  fl::testing::CpSim cp(nlohmann::json{{"tasks", nlohmann::json::array()}}, key_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  // Lives to the end of the test, so the port in the last case stays taken while that case runs.
  BusyPort busy;
  // Chosen once, because the case that puts the metrics on the task server's port has to name the
  // same number that Conf is given.
  const int port = FreePort();
  // Each case changes one thing in a healthy setup, either a setting through tail or an answer
  // through inject; a null inject leaves the simulator to answer by itself. The text in says need
  // only be a part of the detail, so the wording around it is free to change.
  struct Case {
    std::string what;
    std::string tail;       // settings overriding Conf's
    nlohmann::json inject;  // the simulator's next listing answer
    std::string check;
    CheckLevel level;
    std::string says;
  } cases[] = {
      {"keys accepted", "", nullptr, "control plane", CheckLevel::kOk,
       "accepted the account's keys"},
      {"a well-formed refusal of work is an answer",
       "",
       {{"call", "list"}, {"statusCode", 2}, {"message", "user has no tasks"}},
       "control plane",
       CheckLevel::kOk,
       "answered AGENT_USER_NO_TASKS"},
      {"wrong secret key", "[Account]\nSecretAccessKey = not-the-secret\n", nullptr,
       "control plane", CheckLevel::kFail,
       "refused the account's keys (HTTP 403): [Code: SignatureDoesNotMatch"},
      {"the sample's placeholder keys",
       "[Account]\nAccessKeyId = PLACEHOLDER-ACCESS-KEY-ID\n"
       "SecretAccessKey = PLACEHOLDER-SECRET-ACCESS-KEY\n",
       nullptr, "control plane", CheckLevel::kFail, "[Code: InvalidAccessKeyId"},
      {"no keys", "[Account]\nAccessKeyId =\nSecretAccessKey =\n", nullptr, "control plane",
       CheckLevel::kFail, "requests cannot be signed: accessKeyId should not be empty"},
      {"refused with 401",
       "",
       {{"call", "list"}, {"httpStatus", 401}, {"message", "who?"}},
       "control plane",
       CheckLevel::kFail,
       "refused the account's keys (HTTP 401)"},
      {"wrong Server.Path", "[Server]\nPath = /v2/agent\n", nullptr, "control plane",
       CheckLevel::kFail,
       "/v2/agent answered HTTP 404: no control plane at this path; check Server.Path"},
      {"an answer that is not JSON",
       "",
       {{"call", "list"}, {"body", "<html><body>maintenance</body></html>"}},
       "control plane",
       CheckLevel::kFail,
       "did not answer a signed task listing as a control plane"},
      {"a status no control plane sends",
       "",
       {{"call", "list"}, {"statusCode", 9}},
       "control plane",
       CheckLevel::kFail,
       "statusCode 9, which no control plane sends"},
      {"a server error",
       "",
       {{"call", "list"}, {"httpStatus", 500}, {"message", "down"}},
       "control plane",
       CheckLevel::kFail,
       "answered a signed task listing with HTTP 500"},
      {"LogLevel not a level", "[Log]\nLogLevel = VERBOSE\n", nullptr, "log level",
       CheckLevel::kFail, "Log.LogLevel \"VERBOSE\" is not a level"},
      {"LogLevel in lower case", "[Log]\nLogLevel = warning\n", nullptr, "control plane",
       CheckLevel::kOk, "accepted"},
      {"MaxCpus replaced", "[Agent]\nMaxCpus = 1\n", nullptr, "processors", CheckLevel::kWarn,
       "Agent.MaxCpus 1 is below 2; start-up uses 8"},
      {"no token", "[Agent]\nSecurityToken =\n", nullptr, "configuration", CheckLevel::kFail,
       "conf check faild: Agent.SecurityToken must be at least 2 characters, got 0"},
      {"one-character token", "[Agent]\nSecurityToken = x\n", nullptr, "configuration",
       CheckLevel::kFail, "Agent.SecurityToken must be at least 2 characters, got 1"},
      {"metrics address that does not parse", "[Agent]\nMetricsListen = localhost:http\n", nullptr,
       "configuration", CheckLevel::kFail,
       "conf check faild: Agent.MetricsListen: metrics listen address \"localhost:http\" is not "
       "host:port or a port"},
      {"metrics on the task server's port",
       "[Agent]\nMetricsListen = " + std::to_string(port) + "\n", nullptr, "configuration",
       CheckLevel::kFail, "the task server's port (Agent.RPCServerListenPort)"},
      {"metrics port taken", "[Agent]\nMetricsListen = " + std::to_string(busy.port) + "\n",
       nullptr, "metrics endpoint", CheckLevel::kFail,
       "127.0.0.1:" + std::to_string(busy.port) + " cannot be listened on: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.inject.is_null()) {
      // json::array wraps the object in a list explicitly; plain braces around a single json value
      // can be taken as a copy of it instead.
      ASSERT_TRUE(cp.Inject(nlohmann::json::array({c.inject})));
    }
    std::string text;
    // The real clock again, as the requests go to the simulator.
    std::vector<CheckResult> r = Run(Conf(cp.endpoint(), port, "", "", c.tail), &text, {});
    const CheckResult* found = Find(r, c.check);
    ASSERT_NE(found, nullptr) << text;
    EXPECT_EQ(found->level, c.level) << text;
    EXPECT_NE(found->detail.find(c.says), std::string::npos) << text;
    // Only a failure gives 1. For the cases that expect ok or a warning, 0 also proves that no
    // other check failed, so a changed setting has no side effects elsewhere.
    EXPECT_EQ(PreflightExitCode(r), c.level == CheckLevel::kFail ? 1 : 0) << text;
  }
  // Nothing of all that registered an agent.
  EXPECT_EQ(cp.Calls("init").size(), 0u);
}

TEST_F(PreflightTest, EachFailingCheckIsReportedWithAClearLine) {
  // The three peers differ only in their Date header, measured against kNow. One that is 3600 s
  // behind makes this host look an hour ahead, past the 1800 s limit, which is a failure; one that
  // is 120 s ahead stays within it and gives a warning.
  FakeControlPlane good(mig_worker::FormatRfc1123Gmt(kNow));
  FakeControlPlane skewed(mig_worker::FormatRfc1123Gmt(kNow - 3600));
  FakeControlPlane slightly(mig_worker::FormatRfc1123Gmt(kNow + 120));
  BusyPort busy;
  // The socket that held this port is closed again, so a connection to it is refused at once and
  // the case need not wait for the network timeout.
  const int closed_port = FreePort();
  // A regular file serves two cases: as the parent of the log directory, where nothing can be
  // created, and as a key file that can be read but holds no key.
  const std::string file_in_the_way = (dir_ / "plain-file").string();
  std::ofstream(file_in_the_way) << "x";

  // Here each case carries its full configuration, since the cases differ in host and port as
  // well. In the last one, 1024 x 16 parts of 0x4000000 bytes, or 64 MiB, come to 1 TiB against
  // the 8 GiB of memory that Run states.
  struct Case {
    std::string what;
    std::string conf;
    std::string check;
    CheckLevel level;
    std::string says;
  } cases[] = {
      {"unknown key", Conf(good.host(), FreePort(), "NoSuchKey = 1\n"), "configuration",
       CheckLevel::kFail, "NoSuchKey"},
      {"log directory under a file", LogUnder(Conf(good.host(), FreePort()), file_in_the_way),
       "configuration", CheckLevel::kFail, "plain-file/log"},
      {"missing key file",
       Conf(good.host(), FreePort(), "", "RsaPrivateKeyFile = " + dir_.string() + "/absent.pem\n"),
       "transfer key", CheckLevel::kFail, "absent.pem cannot be read: No such file"},
      {"not a key",
       Conf(good.host(), FreePort(), "", "RsaPrivateKeyFile = " + file_in_the_way + "\n"),
       "transfer key", CheckLevel::kFail, "plain-file is not usable"},
      {"control plane down", Conf("http://127.0.0.1:" + std::to_string(closed_port), FreePort()),
       "control plane", CheckLevel::kFail, "is not reachable"},
      {"clock an hour behind", Conf(skewed.host(), FreePort()), "clock", CheckLevel::kFail,
       "this host is 3600 s ahead of the control plane; signed requests are refused beyond 1800 s"},
      {"clock two minutes off", Conf(slightly.host(), FreePort()), "clock", CheckLevel::kWarn,
       "120 s behind"},
      {"task server port taken", Conf(good.host(), busy.port), "task server", CheckLevel::kFail,
       "cannot be listened on"},
      {"part buffers above host memory",
       Conf(good.host(), FreePort(), "", "MaxConcurrency = 1024\nMultiMaxConcurrency = 16\n"
                                         "BlockSize = 0x4000000\n"),
       "worker memory", CheckLevel::kFail, "lower MaxConcurrency"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    // Leaves out the clock argument, so the check takes kNow as the host's time and the Date
    // headers above have their intended distance from it.
    std::vector<CheckResult> r = Run(c.conf, &text);
    const CheckResult* found = Find(r, c.check);
    ASSERT_NE(found, nullptr) << text;
    EXPECT_EQ(found->level, c.level) << text;
    EXPECT_NE(found->detail.find(c.says), std::string::npos) << text;
    EXPECT_EQ(PreflightExitCode(r), c.level == CheckLevel::kFail ? 1 : 0) << text;
  }
}

TEST_F(PreflightTest, AWorkerChecksItsTaskServerIsReachable) {
  // Nothing accepts on this socket, yet a connection succeeds: the kernel completes it into the
  // listen backlog. That is enough to show that the port is reachable.
  BusyPort listening;
  const std::string d = dir_.string();
  // A worker's configuration has no account keys and no control-plane host; it names the task
  // server by AgentServer and the agent's port. The port is the only part that differs between the
  // two runs.
  auto worker_conf = [&](int port) {
    return "[Log]\nLogPath = " + d +
           "/log\n[Agent]\nType = worker\nSecurityToken = tk\n"
           "RPCServerListenPort = " +
           std::to_string(port) + "\n[Worker]\nAgentServer = 127.0.0.1\nRsaPrivateKeyFile = " + d +
           "/private.pem\nBlockSize = 0x100000\n";
  };
  std::string text;
  std::vector<CheckResult> up = Run(worker_conf(listening.port), &text);
  // Stops the test before the pointer is used, because Find gives null when the check was not
  // reported.
  ASSERT_NE(Find(up, "task server"), nullptr) << text;
  EXPECT_EQ(Find(up, "task server")->level, CheckLevel::kOk) << text;
  EXPECT_EQ(Find(up, "control plane"), nullptr) << "a worker does not talk to the control plane";

  // FreePort has closed its socket by the time Run starts, so nothing listens there. Run replaces
  // the contents of text, so the messages below show this second run.
  std::vector<CheckResult> down = Run(worker_conf(FreePort()), &text);
  ASSERT_NE(Find(down, "task server"), nullptr) << text;
  EXPECT_EQ(Find(down, "task server")->level, CheckLevel::kFail) << text;
  EXPECT_NE(Find(down, "task server")->detail.find("is not reachable"), std::string::npos);
  EXPECT_EQ(PreflightExitCode(down), 1);
}

}  // namespace
}  // namespace fl::agent
