// End-to-end harness of the worker role: a real task server with a real
// task manager in the test process, the tav store simulator (destination
// and same-store source), the HTTP source simulator, and worker processes
// (the ferrolane-agent program in the worker role) that connect to the task
// server over RPC exactly as in production. The transfers' keys are
// encrypted with an RSA key generated here, whose private half the workers
// read from a file.
//
//   E2E e2e;                                 // servers up, or e2e.error()
//   auto w = e2e.StartWorker();              // a worker process
//   auto t = e2e.Add(e2e.HttpTransfer(...)); // queue a transfer
//   e2e.WaitDone({t});                       // until reported for good
//
// The task manager runs on a FakeClock so that lease expiry is a step the
// test takes (Expire); a background thread runs its check pass every 50 ms
// so that failed transfers are handed out again as in the agent.
#pragma once

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc/server.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "common/transfer_codes.h"
#include "mig_worker/rsa_testutil.h"
#include "mig_worker/source_servers_testutil.h"
#include "qmx/core/body.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/tav_sim_testutil.h"
#include "utils/clock.h"

extern char** environ;

namespace fl::testing {

namespace fs = std::filesystem;

inline std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

inline fs::path AgentProgram() {
  if (const char* env = std::getenv("FERROLANE_AGENT_BIN")) return env;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "src" / "agent_main" /
         "ferrolane-agent";
}

// Settings of one worker process.
struct WorkerSettings {
  int64_t MaxConcurrency = 8;
  int64_t MultiMaxConcurrency = 4;
  int64_t BlockSize = 1 << 20;
  int64_t MaxRetry = 3;
  int64_t MaxBandWidth = 0;     // Mbit/s
  int64_t SourceReadLimit = 0;  // Mbit/s, 0 = no cap
  int64_t RenewTaskInterval = 200;
  int64_t ShutdownTimeout = 30;
  int64_t MaxTasks = 16;
  std::string MetricsListen;  // "" = no metrics endpoint
  // false: RPCRequestInterval, RPCFreeRequestInterval and RPCRequestMaxTasks
  // are left out of the configuration.
  bool PollingKeys = true;
};

// A worker process; killed (SIGKILL) and reaped when destroyed unless it
// already ended.
class WorkerProcess {
 public:
  WorkerProcess(const fs::path& dir, pid_t pid) : dir_(dir), pid_(pid) {}
  ~WorkerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the process to end; its exit status, 128 + signal, or -1.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Log() const { return ReadWhole(dir_ / "log" / "worker.log.wf"); }
  std::string AccessLog() const { return ReadWhole(dir_ / "log" / "worker.log"); }
  std::string Stdout() const { return ReadWhole(dir_ / "stdout"); }
  // Peak resident set size of the process so far, in KiB (VmHWM).
  int64_t PeakRssKiB() const {
    std::istringstream in(ReadWhole(fs::path("/proc") / std::to_string(pid_) / "status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return -1;
  }
  // Waits until the worker log holds `text` (up to `limit`).
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_;
};

class E2E {
 public:
  static constexpr const char* kToken = "e2e-token";
  static constexpr const char* kMig = "mig-e2e";
  static constexpr const char* kBucket = "dst-bucket";
  static constexpr const char* kSrcBucket = "src-bucket";

  // `sim_args`: extra tav-sim flags (e.g. {"--discard-bodies"}).
  explicit E2E(std::vector<std::string> sim_args = {}) : rsa_(1024), tav_(std::move(sim_args)) {
    char tmpl[] = "/tmp/fl_e2e_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    key_file_ = dir_ / "transfer_key.pem";
    std::ofstream(key_file_) << rsa_.Pkcs8Pem();
    if (!tav_.ok()) {
      error_ = "tav-sim: " + tav_.error();
      return;
    }
    if (!http_.ok()) {
      error_ = "http-source-sim: " + http_.error();
      return;
    }
    tm_ = common::NewTaskManager(100000, common::QuotaCfg{1000000000, int64_t{1} << 50, 60},
                                 &clock_);
    tm_->UpdateMigrationMap({kMig});
    auto s = common::ServeTaskServer("127.0.0.1", 0, kToken, tm_.get());
    if (!s.ok()) {
      error_ = "task server: " + s.status().ToString();
      return;
    }
    server_ = std::move(*s);
    checker_ = std::thread([this] {
      while (!stop_.load()) {
        tm_->DoCheck();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~E2E() {
    stop_ = true;
    if (checker_.joinable()) checker_.join();
    server_.reset();
    std::error_code ec;
    if (!dir_.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }
  TavSim& tav() { return tav_; }
  HttpSourceSim& http() { return http_; }
  common::TaskManager& tm() { return *tm_; }
  // The task server the workers fetch from.
  common::rpc::Server& server() { return *server_; }
  FakeClock& clock() { return clock_; }
  const TestRsaKey& rsa() const { return rsa_; }

  // Starts a worker process with its own directory under the harness's.
  std::unique_ptr<WorkerProcess> StartWorker(const WorkerSettings& w = {}) {
    const fs::path wd = dir_ / ("worker" + std::to_string(++workers_));
    fs::create_directories(wd / "conf");
    std::ofstream f(wd / "conf" / "agent.conf");
    f << "[Account]\nAccessKeyId = ak\nSecretAccessKey = sk\n"
      << "[Log]\nLogPath = " << (wd / "log").string() << "\nLogLevel = info\nLogSave = 3\n"
      << "[Server]\nHost = http://127.0.0.1:1\n"
      << "[Agent]\nType = worker\nMaxCpus = 2\nRPCServerListenPort = " << server_->port()
      << "\nSecurityToken = " << kToken << "\nDataPath = " << (wd / "data").string() << "\n"
      << "[Worker]\nAgentServer = 127.0.0.1\nHttpConnectTimeout = 2000"
      << "\nShutdownTimeout = " << w.ShutdownTimeout
      << "\nRenewTaskInterval = " << w.RenewTaskInterval
      << "\nMaxConcurrency = " << w.MaxConcurrency << "\nMaxBandWidth = " << w.MaxBandWidth
      << "\nMigrateMaxRetryTimes = " << w.MaxRetry
      << "\nMultiMaxConcurrency = " << w.MultiMaxConcurrency << "\nBlockSize = " << w.BlockSize
      << "\nRsaPrivateKeyFile = " << key_file_.string() << "\nMetricsListen = " << w.MetricsListen
      << "\nSourceReadLimit = " << w.SourceReadLimit << "\n";
    if (w.PollingKeys) {
      f << "RPCRequestInterval = 10\nRPCFreeRequestInterval = 50\nRPCRequestMaxTasks = "
        << w.MaxTasks << "\n";
    }
    f << "[FlowControl]\nQps = 100\nBandWidth = 100\nFlowControlInterval = 10\n";
    f.close();
    std::string bin = AgentProgram().string();
    std::string conf = (wd / "conf").string();
    std::string out = (wd / "stdout").string();
    std::vector<char*> argv = {bin.data(), const_cast<char*>("-c"), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << bin << ": " << std::strerror(rc);
      return nullptr;
    }
    auto p = std::make_unique<WorkerProcess>(wd, pid);
    EXPECT_TRUE(p->WaitLog("agent-worker start")) << p->Stdout() << p->Log();
    return p;
  }

  // A transfer skeleton to the destination bucket with encrypted keys.
  std::shared_ptr<common::TransferTask> Base(const std::string& dst_object, int64_t size) {
    auto t = std::make_shared<common::TransferTask>();
    t->MigTaskInfoId = kMig;
    t->EncryptionType = 1;
    // Encrypted once per migration task and copied into every transfer, as
    // the control plane delivers them. A source without keys still gets its
    // (empty) keys encrypted.
    if (empty_cipher_.empty()) {
      empty_cipher_ = rsa_.Encrypt("");
      ak_cipher_ = rsa_.Encrypt(tav_.ak());
      sk_cipher_ = rsa_.Encrypt(tav_.sk());
    }
    t->SrcAkEncrypt = empty_cipher_;
    t->SrcSkEncrypt = empty_cipher_;
    t->DstAkEncrypt = ak_cipher_;
    t->DstSkEncrypt = sk_cipher_;
    t->DstEndpoint = tav_.endpoint();
    t->DstBucketName = kBucket;
    t->DstObjectName = dst_object;
    t->DstStorageClass = "STANDARD";
    t->Strategy = common::FORCE_OVERWRITE;
    t->ObjectSize = size;
    t->TaskCreatetime = clock_.NowUnix();
    t->TaskExpiretime = 30;
    t->MaxRetryTime = 2;
    return t;
  }
  // From the HTTP source simulator's generated object (size, name).
  std::shared_ptr<common::TransferTask> HttpTransfer(const std::string& name, int64_t size,
                                                     const std::string& query = "") {
    auto t = Base(name, size);
    t->SrcType = common::MIGRATE_FROM_HTTP_TO_TAV;
    t->SrcObjectName = name;
    t->SrcObjectUrl = http_.Url(size, name, query);
    return t;
  }
  // From an object of the source bucket in the same store.
  std::shared_ptr<common::TransferTask> TavTransfer(const std::string& src_object,
                                                    const std::string& dst_object, int64_t size) {
    auto t = Base(dst_object, size);
    t->SrcType = common::MIGRATE_FROM_TAV_TO_TAV;
    t->SrcEndpoint = tav_.endpoint();
    t->SrcBucketName = kSrcBucket;
    t->SrcObjectName = src_object;
    t->SrcAkEncrypt = ak_cipher_;
    t->SrcSkEncrypt = sk_cipher_;
    return t;
  }

  std::shared_ptr<common::TransferTask> Add(std::shared_ptr<common::TransferTask> t) {
    t->Gen_transfer_id();
    auto r = tm_->AddTask(t);
    EXPECT_EQ(r.code, common::CODE_OK) << r.error.ToString();
    owned_.push_back(t);
    return t;
  }

  // Waits until every transfer of `ts` is finished at the task manager.
  bool WaitDone(const std::vector<std::shared_ptr<common::TransferTask>>& ts,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      for (const auto& t : ts) {
        if (tm_->ReadTransferState(*t).Status != common::TASK_STATUS_SUCCESS) {
          all = false;
          break;
        }
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Stored bytes at the destination, or "<missing>".
  std::string Dst(const std::string& key) {
    auto b = tav_.ObjectBody(kBucket, key);
    return b ? *b : std::string("<missing>");
  }
  // Puts `content` at `bucket`/`key` directly (a source object, or a
  // destination object that exists before the transfer).
  void Seed(const std::string& bucket, const std::string& key, const std::string& content) {
    auto cfg = qmx::tav::NewQmxClientConfiguration({tav_.ak(), tav_.sk(), tav_.endpoint(), true});
    ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
    qmx::http::InitClient(/*redirect_disabled=*/true);  // once per process; later calls are no-ops
    qmx::tav::Client client(*cfg);
    auto body = qmx::NewBodyFromBytes(content);
    ASSERT_TRUE(body.ok());
    auto etag = qmx::tav::api::PutObject(client, bucket, key, &*body, nullptr);
    ASSERT_TRUE(etag.ok()) << etag.status().ToString();
  }

  // Multipart uploads still open anywhere in the simulator.
  size_t OpenUploads() {
    auto st = tav_.State();
    return st.contains("uploads") ? st["uploads"].size() : 0;
  }

 private:
  fs::path dir_, key_file_;
  std::string empty_cipher_, ak_cipher_, sk_cipher_;
  std::string error_;
  TestRsaKey rsa_;
  TavSim tav_;
  HttpSourceSim http_;
  FakeClock clock_;
  std::unique_ptr<common::TaskManager> tm_;
  std::unique_ptr<common::rpc::Server> server_;
  std::vector<std::shared_ptr<common::TransferTask>> owned_;
  std::thread checker_;
  std::atomic<bool> stop_{false};
  int workers_ = 0;
};

}  // namespace fl::testing
