/*
 * Takes the agent's configuration from file text to running use: reading, completing and refusing
 * by CheckValid, deriving the worker's record, printing with secrets masked, and reloading.
 * BaseConf supplies text that MustLoad turns into a record, and tests then call CheckValid where
 * they need defaults and units settled. That call turns FlowControl.BandWidth from the file's
 * Mbit/s into bytes per second in place, so a record means different things before and after it.
 * The reload tests start from a checked record, swap the file on disk and watch the quota
 * callbacks and the captured agent log.
 */
#include "agent/configure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/product.h"
#include "log/log.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

namespace fs = std::filesystem;

// Collects the records written to a logger.
class CaptureWriter final : public log::LogWriter {
 public:
  // Flattens a record to its level code and message, for example "EROR conf load painc happened:
  // boom", which is the form the reload tests compare.
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::string(log::LevelCode(r.level)) + " " + r.message);
  }
  void Close() override {}
  // Returns a copy made under the lock, so the caller can read it while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  // Guards lines_ for both the logger's writes and the test's reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A temporary directory, removed at the end of the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/agent_configure_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces a file of the same name. The temporary stream is destroyed at the end of its
  // statement, so the text is on file before the path is returned and a reader may open it at
  // once.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string dir_;
};

// The smallest file that validates, with paths inside the test directory.
std::string BaseConf(
    const std::string& dir, const std::string& agent_extra = "",
    const std::string& flow = "Qps = 100\nBandWidth = 100\nFlowControlInterval = 10\n",
    const std::string& worker = "MaxBandWidth = 100\n") {
  return "[Log]\nLogPath = " + dir +
         "/log\nLogLevel = info\n"
         "[Agent]\nType = agent\nDataPath = " +
         dir + "/data\nMaxCpus = 4\nSecurityToken = test-token\n" + agent_extra + "[Worker]\n" +
         worker + "[FlowControl]\n" + flow;
}

// Only reads; CheckValid is left to the caller, so defaults aren't filled in and bandwidth is
// still in the file's unit. A read error is a non-fatal failure, because gtest's ASSERT macros
// can't be used in a function that returns a value.
Configure MustLoad(const std::string& text) {
  Configure c;
  Status st = LoadConfigureText(text, "agent.conf", &c);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return c;
}

TEST_F(TempDirTest, SampleConfigurationReadsAndValidates) {
  fs::path sample = fs::path(FL_SOURCE_DIR) / "examples/agent.conf";
  Configure c;
  Status st = LoadConfigure(sample.string(), &c);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(c.Agent.Type, "agent");
  EXPECT_TRUE(c.Agent.MixWoker);
  EXPECT_EQ(c.Agent.RPCServerListenPort, 8089);
  EXPECT_EQ(c.Worker.AgentServer, "127.0.0.1");
  EXPECT_EQ(c.Worker.BlockSize, 8 << 20);
  EXPECT_TRUE(c.Agent.MigrationTaskList.empty());
  // Its relative directories are created under the working directory.
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it's put back before the next
  // assertion: a fatal failure returns from the test at once and would leave later tests in a
  // directory that has been removed.
  fs::current_path(dir_);
  std::ostringstream out;
  st = c.CheckValid(out);
  fs::current_path(old);
  ASSERT_TRUE(st.ok()) << st.ToString();
  // Replaced values are announced on the stream, so empty output means the sample needed no
  // correction of that kind.
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(fs::is_directory(dir_ + "/run/log"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/run/data"));
  EXPECT_EQ(c.Server.Host, kDefaultControlPlaneHost);
  // 1000 Mbit/s at 131072 bytes per Mbit (1048576 / 8) is 131072000 bytes per second.
  EXPECT_EQ(c.FlowControl.BandWidth.load(), 1000 * 131072);
  mig_worker::Configure w = AgentCfg2WorkerCfg(c);
  // The derived record has a validation of its own, which the sample must pass too.
  EXPECT_TRUE(w.CheckValid(out).ok());
}

TEST_F(TempDirTest, CheckValidCompletesTheRecord) {
  struct Case {
    std::string extra;  // added to [Agent]
    std::string level;
    int64_t want_cpus;
    std::string want_level;
    std::string want_out;
  } cases[] = {
      {"MaxCpus = 1\n", "info", 8, "info", "\"MaxCpus\" must granter than 1, set 8 default.\n"},
      {"MaxCpus = 2\n", "info", 2, "info", ""},
      {"MaxCpus = -5\n", "CRITICAL", 8, "CRITICAL",
       "\"MaxCpus\" must granter than 1, set 8 default.\n"},
      {"", "warning", 4, "warning", ""},
      {"", "WARN", 4, "INFO", "\"LogLevel\" not corrent, set INFO default.\n"},
      {"", "", 4, "INFO", "\"LogLevel\" not corrent, set INFO default.\n"},
  };
  for (const auto& c : cases) {
    std::string text = BaseConf(dir_, c.extra);
    // 15 is the length of "LogLevel = info"; the rest of the line structure stays as it was.
    text.replace(text.find("LogLevel = info"), 15, "LogLevel = " + c.level);
    Configure cfg = MustLoad(text);
    std::ostringstream out;
    // A corrected value is not an error: the status is still OK and only the stream tells of the
    // change.
    ASSERT_TRUE(cfg.CheckValid(out).ok()) << c.extra << c.level;
    EXPECT_EQ(cfg.Agent.MaxCpus, c.want_cpus) << c.extra;
    EXPECT_EQ(cfg.Log.LogLevel, c.want_level) << c.level;
    EXPECT_EQ(out.str(), c.want_out) << c.extra << c.level;
  }
}

TEST_F(TempDirTest, CheckValidDefaultsAndConversions) {
  // The list key is given twice with another key between, to show that repeats are appended in
  // file order rather than the last one winning as it does for single values.
  Configure c = MustLoad(BaseConf(dir_,
                                  "MigrationTaskList = t-1\nRequestTaskInterval = 5\n"
                                  "MigrationTaskList = t-0\n"));
  std::ostringstream out;
  ASSERT_TRUE(c.CheckValid(out).ok());
  EXPECT_EQ(c.Server.Host, kDefaultControlPlaneHost);
  EXPECT_EQ(c.Server.Path, "/v1/agent");
  // 100 Mbit/s times 131072.
  EXPECT_EQ(c.FlowControl.BandWidth.load(), 13107200);
  EXPECT_EQ(c.Agent.MigrationTaskList, (std::vector<std::string>{"t-1", "t-0"}));
  EXPECT_EQ(c.Agent.RequestTaskInterval, 5);

  // A nonempty host and path are left as given, so the defaults fill in only what is empty.
  Configure kept = MustLoad(BaseConf(dir_) + "[Server]\nHost = https://cp.local:8443\nPath = /x\n");
  ASSERT_TRUE(kept.CheckValid(out).ok());
  EXPECT_EQ(kept.Server.Host, "https://cp.local:8443");
  EXPECT_EQ(kept.Server.Path, "/x");

  // A bandwidth whose byte count does not fit in 64 bits is refused rather
  // than wrapped to a negative quota.
  Configure huge = MustLoad(BaseConf(dir_, "", "BandWidth = 0x7fffffffffffffff\n"));
  Status st = huge.CheckValid(out);
  // Only the refusal is checked here; its exact text is in CheckValidRefusesWithTheKeyNamed.
  EXPECT_FALSE(st.ok());
}

TEST_F(TempDirTest, CheckValidRoleAndDirectoryFailures) {
  // A role written with a capital letter is refused after the log directory
  // was made; the data directory is only made for the agent role.
  Configure bad = MustLoad(BaseConf(dir_));
  // Set on the loaded record rather than in the text, so that only CheckValid judges it.
  bad.Agent.Type = "Agent";
  std::ostringstream out;
  Status st = bad.CheckValid(out);
  EXPECT_EQ(st.ToString(), "conf check faild: Agent.Type must be agent or worker, got \"Agent\"");
  EXPECT_EQ(out.str(), "agent.type Agent not valid, it's mast be agent or worker.\n");
  EXPECT_TRUE(fs::is_directory(dir_ + "/log"));
  // The role is judged between the two directories, so a refused role leaves no data directory
  // behind.
  EXPECT_FALSE(fs::exists(dir_ + "/data"));
  EXPECT_EQ(bad.Server.Path, "/v1/agent");  // earlier steps already ran

  Configure worker = MustLoad(BaseConf(dir_));
  worker.Agent.Type = "worker";
  // Three missing levels, so parent directories must be created as well.
  worker.Log.LogPath = dir_ + "/a/b/c";
  ASSERT_TRUE(worker.CheckValid(out).ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(fs::exists(dir_ + "/data"));

  struct Case {
    // An empty path fails when the directory is created, while a path that is or runs through a
    // plain file fails at the stat before that; the two have different messages on the stream.
    // Rows about DataPath use a good LogPath, because the log directory is checked first and would
    // end the call.
    std::string log_path, data_path, want_err, want_out;
  } cases[] = {
      {"", dir_ + "/data",
       "conf check faild: Log.LogPath \"\" is not a usable directory: mkdir : no such file or "
       "directory",
       "\"LogPath\" not exit, create failed: mkdir : no such file or directory\n"},
      {dir_ + "/file", dir_ + "/data",
       "conf check faild: Log.LogPath \"" + dir_ + "/file\" is not a usable directory: stat " +
           dir_ + "/file: not a directory",
       "\"LogPath\" not correct, error: stat " + dir_ + "/file: not a directory\n"},
      {dir_ + "/file/sub", dir_ + "/data",
       "conf check faild: Log.LogPath \"" + dir_ + "/file/sub\" is not a usable directory: stat " +
           dir_ + "/file/sub: not a directory",
       "\"LogPath\" not correct, error: stat " + dir_ + "/file/sub: not a directory\n"},
      {dir_ + "/log", "",
       "conf check faild: Agent.DataPath \"\" is not a usable directory: mkdir : no such file or "
       "directory",
       "\"DataPath\" not exit, create failed: mkdir : no such file or directory\n"},
      {dir_ + "/log", dir_ + "/file/x",
       "conf check faild: Agent.DataPath \"" + dir_ + "/file/x\" is not a usable directory: stat " +
           dir_ + "/file/x: not a directory",
       "\"DataPath\" not correct, error: stat " + dir_ + "/file/x: not a directory\n"},
  };
  // The plain file that the rows' paths run into. It must exist before the loop, or those paths
  // would simply be missing directories.
  Write("file", "x");
  for (const auto& c : cases) {
    // A new record for each row, since CheckValid changes the one it's called on.
    Configure cfg = MustLoad(BaseConf(dir_));
    cfg.Log.LogPath = c.log_path;
    cfg.Agent.DataPath = c.data_path;
    std::ostringstream o;
    Status s = cfg.CheckValid(o);
    EXPECT_EQ(s.ToString(), c.want_err) << c.log_path << " " << c.data_path;
    EXPECT_EQ(o.str(), c.want_out);
  }
}

TEST_F(TempDirTest, ReadErrorsLeaveTheRecordUnchanged) {
  Configure c = MustLoad(BaseConf(dir_));
  Status st = LoadConfigure(Write("agent.conf", BaseConf(dir_) + "Unknown = 1\n"), &c);
  EXPECT_EQ(st.ToString(),
            "FlowControl.Unknown (line 15): invalid variable: section "
            "\"FlowControl\" subsection \"\" variable \"Unknown\"");
  EXPECT_EQ(c.Agent.Type, "agent");
  EXPECT_EQ(c.FlowControl.Qps.load(), 100);
  st = LoadConfigure(dir_ + "/missing.conf", &c);
  EXPECT_EQ(st.ToString(), "open " + dir_ + "/missing.conf: no such file or directory");
  // Errors name the key as the record spells it, and the key's line.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[Agent]\nDispatchMaxRetryTimes = 4294967296\n",
       "Agent.DispatchMaxRetryTimes (line 2): failed to parse \"4294967296\" as int32: value out "
       "of range"},
      {"[Worker]\nMaxBandWidth = ten\n",
       "Worker.MaxBandWidth (line 2): failed to parse \"ten\" as int64: invalid syntax"},
      {"[Agent]\nType = agent\n\n; the worker\n[worker]\nAgentServer = h\nHttpConnectTimeout = 1\n"
       "ShutdownTimeout = 1\nRenewTaskInterval = 1\nRPCRequestInterval = 1\n"
       "RPCFreeRequestInterval = 1\nmaxconcurrency = 16x\n",
       "Worker.MaxConcurrency (line 12): failed to parse \"16x\" as int64: invalid syntax"},
      {"[Agent]\nMixWoker\nType\n", "Agent.Type (line 3): blank value not supported for type"},
      {"[Agent]\nMixWoker = sometimes\n",
       "Agent.MixWoker (line 2): failed to parse \"sometimes\" as bool: invalid syntax"},
      {"[Log]\nLogPath = x\n[Agents]\n", "[Agents] (line 3): invalid section: section \"Agents\""},
  };
  // One record goes through the whole series, so the check after the loop covers each of these
  // failures at once.
  for (const Case& k : cases) {
    EXPECT_EQ(LoadConfigureText(k.text, "a.conf", &c).ToString(), k.want) << k.text;
  }
  EXPECT_EQ(c.Agent.Type, "agent");
}

TEST_F(TempDirTest, AFileThatSetsNothingIsEmpty) {
  // Section headers alone count as nothing set, just like blank lines and comments. The error
  // carries the file's path, so this goes through LoadConfigure.
  for (const std::string text :
       {"", "\n\n", "# all commented out\n; Type = agent\n", "[Agent]\n[Worker]\n"}) {
    Configure c = MustLoad(BaseConf(dir_));
    const std::string path = Write("agent.conf", text);
    Status st = LoadConfigure(path, &c);
    EXPECT_EQ(st.ToString(), path + " is empty (no settings)") << Quote(text);
    EXPECT_EQ(c.Agent.Type, "agent") << "a failed read changes nothing";
  }
  // A single setting is enough for the read to succeed; whether the record is complete is left to
  // CheckValid.
  Configure one;
  EXPECT_TRUE(LoadConfigure(Write("agent.conf", "[Agent]\nType = worker\n"), &one).ok());
}

// What CheckValid refuses beyond the directories, each with the key named.
TEST_F(TempDirTest, CheckValidRefusesWithTheKeyNamed) {
  struct Case {
    // agent and worker are lines added at the end of their sections, and what labels the row in
    // failures.
    std::string what, agent, worker;
    std::string want;  // "" = accepted
    std::string flow = "";
  } cases[] = {
      {"no token", "SecurityToken =\n", "",
       "conf check faild: Agent.SecurityToken must be at least 2 characters, got 0"},
      {"one-character token", "SecurityToken = x\n", "",
       "conf check faild: Agent.SecurityToken must be at least 2 characters, got 1"},
      {"two-character token", "SecurityToken = xy\n", "", ""},
      {"worker without token", "Type = worker\nSecurityToken =\n", "",
       "conf check faild: Agent.SecurityToken must be at least 2 characters, got 0"},
      {"metrics not an address", "MetricsListen = :metrics\n", "",
       "conf check faild: Agent.MetricsListen: metrics listen address \":metrics\" is not "
       "host:port or a port"},
      {"metrics on the task server's port", "RPCServerListenPort = 8089\nMetricsListen = 8089\n",
       "",
       "conf check faild: Agent.MetricsListen \"8089\" takes port 8089, the task server's port "
       "(Agent.RPCServerListenPort)"},
      {"metrics on all addresses, same port",
       "RPCServerListenPort = 8089\nMetricsListen = 0.0.0.0:8089\n", "",
       "conf check faild: Agent.MetricsListen \"0.0.0.0:8089\" takes port 8089, the task server's "
       "port (Agent.RPCServerListenPort)"},
      {"metrics on another port", "RPCServerListenPort = 8089\nMetricsListen = 9464\n", "", ""},
      {"metrics on any free port", "RPCServerListenPort = 0\nMetricsListen = 127.0.0.1:0\n", "",
       ""},
      {"mixed mode ignores the worker's endpoint", "MixWoker = true\nRPCServerListenPort = 8089\n",
       "MetricsListen = 8089\n", ""},
      {"worker: bad endpoint", "Type = worker\n", "MetricsListen = 127.0.0.1:\n",
       "conf check faild: Worker.MetricsListen: metrics listen address \"127.0.0.1:\" is not "
       "host:port or a port"},
      {"worker beside its task server", "Type = worker\nRPCServerListenPort = 8089\n",
       "AgentServer = 127.0.0.1\nMetricsListen = 8089\n",
       "conf check faild: Worker.MetricsListen \"8089\" takes port 8089, the task server's port "
       "(Agent.RPCServerListenPort) on 127.0.0.1"},
      {"worker of a remote task server", "Type = worker\nRPCServerListenPort = 8089\n",
       "AgentServer = 10.0.0.5\nMetricsListen = 8089\n", ""},
      {"bandwidth beyond 64 bits of bytes", "", "",
       "conf check faild: FlowControl.BandWidth 9223372036854775807 Mbit/s is out of range",
       "BandWidth = 0x7fffffffffffffff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Later lines win: the case's settings override the base ones.
    std::string text =
        BaseConf(dir_, "", "Qps = 1\nBandWidth = 100\nFlowControlInterval = 1\n" + c.flow,
                 "MaxBandWidth = 100\n" + c.worker);
    // A replacement of zero characters is an insertion: the lines go just before [Worker], at the
    // end of [Agent], after the base values they override.
    text.replace(text.find("[Worker]"), 0, c.agent);
    Configure cfg = MustLoad(text);
    std::ostringstream out;
    // An accepted row relies on an OK status printing as the empty string.
    EXPECT_EQ(cfg.CheckValid(out).ToString(), c.want);
  }
}

TEST(ConfigureTest, DerivesTheWorkerRecord) {
  Configure c;
  c.Log.LogPath = "/var/log/fl";
  c.Log.LogLevel = "debug";
  c.Log.LogSave = 24;
  c.Agent.MaxCpus = 6;
  c.Agent.RPCServerListenPort = 8089;
  c.Agent.SecurityToken = "tok";
  // Values are given by position, so this line depends on the order of WorkerCfg's fields;
  // reordering two fields of the same type would still compile but set the wrong ones.
  c.Worker =
      WorkerCfg{"10.0.0.5", 3000, 30, 60000, 100, 1000, 16, 100, 10, 3, 4, 8388608, "/k.pem", ""};
  // CheckValid isn't called first, so this shows the plain copy: the log settings, MaxCpus and
  // token come from Log and Agent, the rest from Worker.
  mig_worker::Configure w = AgentCfg2WorkerCfg(c);
  EXPECT_EQ(w.Server.LogPath, "/var/log/fl");
  EXPECT_EQ(w.Server.LogLevel, "debug");
  EXPECT_EQ(w.Server.LogSave, 24);
  EXPECT_EQ(w.Server.MaxCpus, 6);
  EXPECT_EQ(w.Http.ConnectTimeout, 3000);
  // The worker's host is joined with the agent's listening port.
  EXPECT_EQ(w.Worker.MigrationServer, "10.0.0.5:8089");
  EXPECT_EQ(w.Worker.ShutdownTimeout, 30);
  EXPECT_EQ(w.Worker.RenewTaskInterval, 60000);
  EXPECT_EQ(w.Worker.RPCRequestInterval, 100);
  EXPECT_EQ(w.Worker.RPCFreeRequestInterval, 1000);
  EXPECT_EQ(w.Worker.MaxConcurrency, 16);
  // Passed on in the file's unit, with no conversion to bytes.
  EXPECT_EQ(w.Worker.MaxBandWidth, 100);
  EXPECT_EQ(w.Worker.MaxTasks, 10);
  EXPECT_EQ(w.Worker.MaxRetry, 3);
  EXPECT_EQ(w.Worker.SecurityToken, "tok");
  EXPECT_EQ(w.Worker.RsaPrivateKeyFile, "/k.pem");
  // The multipart settings move from the agent's Worker section to the derived record's Migration
  // section.
  EXPECT_EQ(w.Migration.MultiMaxConcurrency, 4);
  EXPECT_EQ(w.Migration.BlockSize, 8388608);
}

TEST(ConfigureTest, PrintedFormsMaskSecrets) {
  Configure c;
  c.Account.AccessKeyId = "AKID-visible";
  c.Account.SecretAccessKey = "very-secret-key";
  c.Agent.SecurityToken = "very-secret-token";
  c.Agent.MigrationTaskList = {"a", "b"};
  c.FlowControl.Qps = 1;
  c.FlowControl.BandWidth = 2;
  c.FlowControl.FlowControlInterval = 3;
  EXPECT_EQ(Sprintf("%#v", c.FlowControl),
            "agent.FlowControlCfg{Qps:1, BandWidth:2, FlowControlInterval:3}");
  std::string all = Sprintf("%#v", c);
  // Both secrets begin with "very-secret", so this one search covers the key and the token,
  // wherever they might be printed.
  EXPECT_EQ(all.find("very-secret"), std::string::npos) << all;
  EXPECT_NE(all.find("SecretAccessKey:\"***\""), std::string::npos) << all;
  EXPECT_NE(all.find("SecurityToken:\"***\""), std::string::npos) << all;
  // The access key ID is meant to stay readable; only the secret half is masked.
  EXPECT_NE(all.find("AKID-visible"), std::string::npos);
  EXPECT_NE(all.find("MigrationTaskList:[]string{\"a\", \"b\"}"), std::string::npos) << all;
  // The token is copied into the derived record, so that record's printed form must mask it as
  // well.
  mig_worker::Configure w = AgentCfg2WorkerCfg(c);
  std::string ws = Sprintf("%#v", w);
  EXPECT_EQ(ws.find("very-secret"), std::string::npos) << ws;
  EXPECT_NE(ws.find("SecurityToken:\"***\""), std::string::npos) << ws;
}

// Reload passes against recording targets, with the agent log captured.
class ReloadTest : public TempDirTest {
 protected:
  // The base SetUp comes first because the configuration needs dir_. The filter takes the finest
  // level, since successful passes are logged as TRAC and would otherwise be missed.
  void SetUp() override {
    TempDirTest::SetUp();
    writer_ = std::make_shared<CaptureWriter>();
    log::AgentLogger().AddFilter("test", log::Level::FINEST, writer_);
    running_ = MustLoad(BaseConf(dir_));
    std::ostringstream out;
    // Needed before a reload: it turns the running bandwidth into bytes, the unit in which a
    // reload leaves it.
    ASSERT_TRUE(running_.CheckValid(out).ok());
    path_ = Write("agent.conf", BaseConf(dir_));
    // Equal to what the base file means, 100 Mbit/s being 13107200 bytes, so reloading that file
    // unchanged finds nothing to upload.
    current_ = common::QuotaCfg{100, 13107200, 10};
    targets_.get_flow_control = [this] { return current_; };
    // Records the quota and answers with upload_result_, but leaves current_ alone, so a later
    // pass still compares against the starting quota. The worker callbacks stay unset until a test
    // supplies them.
    targets_.upload_flow_control = [this](const common::QuotaCfg& q) {
      uploads_.push_back(q);
      return upload_result_;
    };
  }
  void TearDown() override {
    // The filter sits on the logger obtained from AgentLogger(), which outlives the test; clearing
    // it keeps later tests from writing to this one's collector.
    log::AgentLogger().ClearFilters();
    TempDirTest::TearDown();
  }
  // Reads whichever writer is current, so a test that replaces writer_ sees only the records made
  // since.
  std::vector<std::string> Logs() { return writer_->Lines(); }

  std::shared_ptr<CaptureWriter> writer_;
  Configure running_;
  std::string path_;
  common::QuotaCfg current_;
  std::vector<common::QuotaCfg> uploads_;
  // OK by default; a test sets an error to have uploads refused.
  Status upload_result_;
  ReloadTargets targets_;
};

TEST_F(ReloadTest, ChangedQuotasAreUploaded) {
  Write("agent.conf", BaseConf(dir_, "", "Qps = 50\nBandWidth = 200\nFlowControlInterval = 5\n"));
  running_.ReloadOnce(path_, targets_);
  ASSERT_EQ(uploads_.size(), 1u);
  // 200 Mbit/s is 26214400 bytes, the unit the task manager receives.
  EXPECT_EQ(uploads_[0], (common::QuotaCfg{50, 26214400, 5}));
  EXPECT_EQ(running_.FlowControl.Qps.load(), 50);
  EXPECT_EQ(running_.FlowControl.BandWidth.load(), 26214400);
  EXPECT_EQ(running_.FlowControl.FlowControlInterval.load(), 5);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "TRAC upload task manager flow control configure success, new "
                        "configure: common.QuotaCfg{Qps:50, Bandwidth:26214400, "
                        "FlowcontrolInterval:5}"}));
}

TEST_F(ReloadTest, RefusedUploadIsLoggedAndValuesStay) {
  Write("agent.conf", BaseConf(dir_, "", "Qps = 7\nBandWidth = 100\nFlowControlInterval = 10\n"));
  upload_result_ = Status::Error("quota refused");
  running_.ReloadOnce(path_, targets_);
  ASSERT_EQ(uploads_.size(), 1u);
  // The running record takes the new value even when the upload is refused; it isn't rolled back
  // to 100.
  EXPECT_EQ(running_.FlowControl.Qps.load(), 7);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "EROR upload task manager flow control configure err: quota refused"}));
}

TEST_F(ReloadTest, UnchangedInvalidAndUnreadableFilesApplyNothing) {
  struct Case {
    std::string text;  // empty: the file is removed
    std::string want_log;
  } cases[] = {
      {BaseConf(dir_),
       "TRAC task manager flow control configure not changed, now is: "
       "common.QuotaCfg{Qps:100, Bandwidth:13107200, FlowcontrolInterval:10}"},
      {BaseConf(dir_, "", "Qps = 0\nBandWidth = 100\nFlowControlInterval = 10\n"),
       "WARN flow control configure not valid: "
       "agent.FlowControlCfg{Qps:0, BandWidth:100, FlowControlInterval:10}"},
      {BaseConf(dir_, "", "Qps = 5\nBandWidth = 100\n"),
       "WARN flow control configure not valid: "
       "agent.FlowControlCfg{Qps:5, BandWidth:100, FlowControlInterval:0}"},
      {BaseConf(dir_, "Unknown = 1\n"),
       "EROR load flow control configure err: Agent.Unknown (line 9): invalid variable: section "
       "\"Agent\" subsection \"\" variable \"Unknown\""},
      {"", "EROR stat conf file: " + dir_ + "/agent.conf err: stat " + dir_ +
               "/agent.conf: no such file or directory"},
  };
  for (const auto& c : cases) {
    // A new collector for each row, so that Logs() can be compared with exactly one record.
    writer_ = std::make_shared<CaptureWriter>();
    log::AgentLogger().AddFilter("test", log::Level::FINEST, writer_);
    if (c.text.empty()) {
      fs::remove(path_);
    } else {
      Write("agent.conf", c.text);
    }
    running_.ReloadOnce(path_, targets_);
    EXPECT_TRUE(uploads_.empty()) << c.want_log;
    // The invalid rows hold Qps 0 and 5, so 100 here shows that nothing of them reached the
    // running record.
    EXPECT_EQ(running_.FlowControl.Qps.load(), 100);
    EXPECT_EQ(running_.FlowControl.BandWidth.load(), 13107200);
    EXPECT_EQ(Logs(), std::vector<std::string>{c.want_log});
  }
}

TEST_F(ReloadTest, WorkerBandwidthFollowsTheRoles) {
  std::vector<int64_t> quotas;
  targets_.set_worker_total_quota = [&](int64_t b) { quotas.push_back(b); };
  Write("agent.conf", BaseConf(dir_, "", "Qps = 100\nBandWidth = 100\nFlowControlInterval = 10\n",
                               "MaxBandWidth = 200\n"));
  running_.ReloadOnce(path_, targets_);
  EXPECT_TRUE(quotas.empty());  // agent only: no in-process worker

  // The role comes from the running record: the file on disk doesn't mention MixWoker, yet the
  // next pass reaches the worker.
  running_.Agent.MixWoker = true;
  running_.ReloadOnce(path_, targets_);
  // 200 Mbit/s times 131072. The flow control quotas equal the current ones, so only the worker's
  // total changes.
  EXPECT_EQ(quotas, std::vector<int64_t>{26214400});

  Write("agent.conf", BaseConf(dir_, "", "Qps = 100\nBandWidth = 100\nFlowControlInterval = 10\n",
                               "MaxBandWidth = 0\n"));
  running_.ReloadOnce(path_, targets_);
  EXPECT_EQ(quotas.size(), 1u);  // zero is ignored

  // A role without a task manager never touches the quota targets.
  Write("agent.conf", BaseConf(dir_, "", "Qps = 1\nBandWidth = 1\nFlowControlInterval = 1\n",
                               "MaxBandWidth = 100\n"));
  // The file still says agent, so it's the running role that decides. Its quotas of 1 differ from
  // the current ones and would be uploaded if the task manager were considered.
  running_.Agent.Type = "worker";
  running_.ReloadOnce(path_, targets_);
  EXPECT_TRUE(uploads_.empty());
  // The worker role still gets its bandwidth: 100 Mbit/s adds 13107200 after the earlier 26214400.
  EXPECT_EQ(quotas, (std::vector<int64_t>{26214400, 13107200}));

  // Unset targets: the roles are not running here, nothing is applied.
  running_.Agent.Type = "agent";
  // With no callbacks set, the pass must neither call an empty function nor take over the file's
  // Qps of 1.
  ReloadTargets none;
  running_.ReloadOnce(path_, none);
  EXPECT_EQ(running_.FlowControl.Qps.load(), 100);
}

TEST_F(ReloadTest, SourceReadLimitReachesTheWorkerAndIsPassedOn) {
  std::vector<int64_t> rates;
  targets_.set_worker_source_read_limit = [&](int64_t b) { rates.push_back(b); };
  running_.Agent.MixWoker = true;
  // Applied whatever the byte budget says; 0 (and below) switches it off.
  for (const char* value : {"16", "0", "-4"}) {
    // MaxBandWidth stays 0, which leaves the worker's total quota alone, to show that the read
    // limit doesn't depend on it.
    Write("agent.conf",
          BaseConf(dir_, "", "Qps = 100\nBandWidth = 100\nFlowControlInterval = 10\n",
                   std::string("MaxBandWidth = 0\nSourceReadLimit = ") + value + "\n"));
    running_.ReloadOnce(path_, targets_);
  }
  // 16 Mbit/s is 2097152 bytes. Zero is passed on here, unlike for MaxBandWidth, because it has to
  // switch off a limit set earlier; -4 arrives as 0.
  EXPECT_EQ(rates, (std::vector<int64_t>{2097152, 0, 0}));
  running_.Agent.MixWoker = false;  // no worker in this process
  running_.ReloadOnce(path_, targets_);
  EXPECT_EQ(rates.size(), 3u);

  Configure c = MustLoad("[Worker]\nSourceReadLimit = 40\n");
  EXPECT_EQ(c.Worker.SourceReadLimit, 40);
  // The derivation hands over the file's number unchanged; only the reload callback gets bytes.
  EXPECT_EQ(AgentCfg2WorkerCfg(c).Worker.SourceReadLimit, 40);
  EXPECT_EQ(MustLoad("[Worker]\nMaxBandWidth = 1\n").Worker.SourceReadLimit, 0);  // default
}

TEST_F(ReloadTest, UnexpectedFailureIsCaught) {
  Write("agent.conf", BaseConf(dir_, "", "Qps = 9\nBandWidth = 100\nFlowControlInterval = 10\n"));
  // The return type must be written out: a body that only throws would be deduced as void and
  // couldn't be assigned to this callback.
  targets_.get_flow_control = []() -> common::QuotaCfg { throw std::runtime_error("boom"); };
  // The exception must not leave ReloadOnce, or one bad pass would end the reload loop. It becomes
  // a single log record with the exception's text.
  running_.ReloadOnce(path_, targets_);
  EXPECT_EQ(Logs(), std::vector<std::string>{"EROR conf load painc happened: boom"});
}

TEST_F(ReloadTest, LoopWaitsSixtySecondsThenTheInterval) {
  running_.Agent.ConfAutoLoadInterval = 10;
  // Sleeping moves this clock forward instead of waiting, so the test takes no real time.
  FakeClock clock(1000);
  std::vector<int64_t> reload_times;
  std::stop_source stop;
  // Called once in each pass, so it marks when passes run. The third call asks for a stop: that
  // pass still finishes, and the loop then ends without another sleep.
  targets_.get_flow_control = [&] {
    reload_times.push_back(clock.NowUnix());
    if (reload_times.size() == 3) stop.request_stop();
    return current_;
  };
  // A changed interval in the file has no effect on the running loop.
  Write("agent.conf", BaseConf(dir_, "ConfAutoLoadInterval = 1\n"));
  // Runs on the test's own thread and returns only because of the stop requested above.
  running_.AutoLoad(path_, targets_, &clock, stop.get_token());
  // From 1000, the first wait of 60 seconds gives 1060, then the running interval of 10 gives 1070
  // and 1080. The file's interval of 1 would have given 1061.
  EXPECT_EQ(reload_times, (std::vector<int64_t>{1060, 1070, 1080}));
  using std::chrono::milliseconds;
  EXPECT_EQ(clock.Sleeps(), (std::vector<milliseconds>{milliseconds(60000), milliseconds(10000),
                                                       milliseconds(10000)}));
}

TEST_F(ReloadTest, LoopIsOffForZeroInterval) {
  FakeClock clock(1000);
  for (int64_t interval : {0, -3}) {
    running_.Agent.ConfAutoLoadInterval = interval;
    // No stop token is passed, so this returns only because a zero or negative interval ends the
    // call before the first sleep.
    running_.AutoLoad(path_, targets_, &clock);
  }
  EXPECT_TRUE(clock.Sleeps().empty());
  // The parentheses choose the count-and-value constructor: two equal records, one for each call.
  EXPECT_EQ(Logs(), (std::vector<std::string>(
                        2,
                        "INFO configure auto load interval less equal than 0, not auto reload "
                        "conf")));
}

}  // namespace
}  // namespace fl::agent
