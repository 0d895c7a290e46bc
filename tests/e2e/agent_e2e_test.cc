// The agent role end to end: ferrolane-agent processes register with the
// control-plane simulator, download object-list slices from it, dispatch
// their lines to a worker (in the same process, or a worker process of its
// own) that copies objects from the HTTP source simulator into the store
// simulator, and report progress and checkpoints until the control plane
// marks each job done. The product's 10-second rounds are kept, so jobs run
// side by side inside one agent where they can.
//
// Covered: a multi-slice job with exact counts and its final offset; a
// transfer finishing after later lines holds the checkpoint back until it
// is done; bad lines, a URL path ending in "/" and a 404 source reach
// "failedTasks" with their error texts; a URL list naming one destination
// object with two URLs refuses the second line (in "failedTasks" and the
// failed-object ledger) and keeps the first object; a slice URL that fails once is
// replaced; a job outside its daily window waits until the window opens;
// token expiry re-registers and resumes from the control plane's offsets; a
// job removed from the listing never has its queued transfers copied; an
// agent killed mid-slice resumes from the reported offset, copies no line
// before it again and loses none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control_plane_sim_testutil.h"
#include "e2e/e2e_testutil.h"

namespace fl::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Settings of one agent process that differ between the tests.
struct AgentSettings {
  bool mix_worker = true;
  int64_t local_buffer = 1000;
  int64_t dispatch_retries = 1;
  std::string metrics_listen;  // "" = no metrics endpoint
};

// One ferrolane-agent (or worker) process with its own directory: conf,
// log, data, stdout. SIGKILLed and reaped when destroyed unless ended.
class Proc {
 public:
  Proc(fs::path dir, const std::string& conf_text) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "conf");
    std::ofstream(dir_ / "conf" / "agent.conf") << conf_text;
    std::string bin = AgentProgram().string();
    std::string conf = (dir_ / "conf").string();
    std::string out = (dir_ / "stdout").string();
    std::vector<char*> argv = {bin.data(), const_cast<char*>("-c"), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << bin << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }
  ~Proc() { Kill(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGTERM, then the exit status (the product exits 1 after a shutdown).
  int Terminate(std::chrono::seconds limit = 30s) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    Kill();
    return -1;
  }
  std::string AgentLog() const { return ReadWhole(dir_ / "log" / "agent.log"); }
  std::string Diagnostics() const {
    return "stdout:\n" + ReadWhole(dir_ / "stdout") + "\nagent.wf.log:\n" +
           ReadWhole(dir_ / "log" / "agent.wf.log");
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tav_.ok()) << tav_.error();
    ASSERT_TRUE(src_.ok()) << src_.error();
    char tmpl[] = "/tmp/fl_agent_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    key_file_ = dir_ / "transfer_key.pem";
    std::ofstream(key_file_) << rsa_.Pkcs8Pem();
    rpc_port_ = FreePort();
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  // A job copying HTTP objects into kBucket under the job's id as prefix.
  json Job(const std::string& id, json slices) {
    return {{"taskId", id},
            {"name", "job " + id},
            {"srcProvider", "HTTP"},
            {"dstBucket", kBucket},
            {"dstPrefix", id},
            {"dstEndpoint", tav_.endpoint()},
            {"dstStorageClass", "STANDARD"},
            {"dstAk", tav_.ak()},
            {"dstSk", tav_.sk()},
            {"slices", std::move(slices)}};
  }
  // A slice line for the generated object `name` of `size` bytes.
  std::string Line(const std::string& name, int64_t size, const std::string& query = "") {
    return src_.Url(size, name, query) + " STANDARD " + std::to_string(size);
  }

  std::string AgentConf(const CpSim& cp, const fs::path& dir, const AgentSettings& s) {
    std::ostringstream f;
    f << "[Account]\nAccessKeyId = " << cp.ak() << "\nSecretAccessKey = " << cp.sk() << "\n"
      << "[Log]\nLogPath = " << (dir / "log").string() << "\nLogLevel = info\nLogSave = 3\n"
      << "[Server]\nHost = " << cp.endpoint() << "\nPath = /v1/agent\n"
      << "[Agent]\nType = agent\nMixWoker = " << (s.mix_worker ? "true" : "false")
      << "\nMaxCpus = 2\nRPCServerListenPort = " << rpc_port_
      << "\nDispatchConcurrency = 2\nLocalBufferTaskSize = " << s.local_buffer
      << "\nOnlineTaskMaxNum = 100\nTaskExpireTime = 120\nDispatchMaxRetryTimes = "
      << s.dispatch_retries << "\nSecurityToken = " << kToken
      << "\nDataPath = " << (dir / "data").string() << "\nConfAutoLoadInterval = 0\n"
      << "MetricsListen = " << s.metrics_listen << "\n"
      << WorkerSection();
    return f.str();
  }
  std::string WorkerConf(const fs::path& dir, const std::string& token = kToken) {
    std::ostringstream f;
    f << "[Account]\nAccessKeyId = ak\nSecretAccessKey = sk\n"
      << "[Log]\nLogPath = " << (dir / "log").string() << "\nLogLevel = info\nLogSave = 3\n"
      << "[Server]\nHost = http://127.0.0.1:1\n"
      << "[Agent]\nType = worker\nMaxCpus = 2\nRPCServerListenPort = " << rpc_port_
      << "\nSecurityToken = " << token << "\nDataPath = " << (dir / "data").string() << "\n"
      << WorkerSection();
    return f.str();
  }
  std::string WorkerSection() {
    return "[Worker]\nAgentServer = 127.0.0.1\nHttpConnectTimeout = 2000\nShutdownTimeout = 5"
           "\nRenewTaskInterval = 2000\nRPCRequestInterval = 20\nRPCFreeRequestInterval = 100"
           "\nMaxConcurrency = 8\nMaxBandWidth = 0\nRPCRequestMaxTasks = 8"
           "\nMigrateMaxRetryTimes = 1\nMultiMaxConcurrency = 2\nBlockSize = 1048576"
           "\nRsaPrivateKeyFile = " +
           key_file_.string() +
           "\n[FlowControl]\nQps = 1000\nBandWidth = 10000\nFlowControlInterval = 10\n";
  }

  std::unique_ptr<Proc> StartAgent(const CpSim& cp, const std::string& name,
                                   const AgentSettings& s = {}) {
    fs::path d = dir_ / name;
    return std::make_unique<Proc>(d, AgentConf(cp, d, s));
  }
  std::unique_ptr<Proc> StartWorker(const std::string& name, const std::string& token = kToken) {
    fs::path d = dir_ / name;
    return std::make_unique<Proc>(d, WorkerConf(d, token));
  }

  // The stored object `key` of kBucket: its size and MD5 match the source's
  // generated object.
  void ExpectCopied(const std::string& key, const std::string& name, int64_t size) {
    json o = tav_.Object(kBucket, key);
    ASSERT_FALSE(o.is_null()) << key << " is not at the destination";
    EXPECT_EQ(o.value("size", -1), size) << key;
    EXPECT_EQ(o.value("md5", ""), Md5Hex(HttpSourceSim::Content(size, name))) << key;
  }
  // Successful single PUTs or completed uploads of `key` the store received.
  int Writes(const std::string& key) {
    int n = 0;
    for (const auto& r : tav_.Requests()) {
      if (r.value("path", "") != std::string("/") + kBucket + "/" + key) continue;
      if (r.value("status", 0) != 200) continue;
      const json& params = r.contains("params") ? r["params"] : json::object();
      const bool put = r.value("method", "") == "PUT" && !params.contains("partNumber");
      const bool complete = r.value("method", "") == "POST" && params.contains("uploadId");
      if (put || complete) ++n;
    }
    return n;
  }

  static constexpr const char* kBucket = "e2e-dst";
  static constexpr const char* kToken = "agent-e2e-token";

  TestRsaKey rsa_{1024};
  TavSim tav_;
  HttpSourceSim src_;
  fs::path dir_, key_file_;
  int rpc_port_ = 0;
};

// The slice text the control plane serves for `lines`.
int64_t SliceBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) n += static_cast<int64_t>(l.size()) + 1;
  return n;
}

// Update records of one job, oldest first: {timeMs, item} for every update
// the control plane applied (not injected, not refused).
std::vector<std::pair<int64_t, json>> JobUpdates(CpSim& cp, const std::string& id) {
  std::vector<std::pair<int64_t, json>> out;
  for (const auto& c : cp.Calls("update")) {
    if (c.value("injected", false) || c.value("httpStatus", 0) != 200) continue;
    if (c["answer"].value("statusCode", 0) != 1) continue;
    for (const auto& item : c["request"]["taskUpdateInfo"]) {
      if (item.value("taskId", "") == id) out.emplace_back(c.value("timeMs", int64_t{0}), item);
    }
  }
  return out;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(AgentE2ETest, InProcessWorkerSlicesFailuresAndHeldCheckpoint) {
  // "multi": two slices, named by the control plane.
  std::vector<std::vector<std::string>> multi(2);
  std::map<std::string, int64_t> multi_objects;
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 5; ++i) {
      std::string name = "m" + std::to_string(s) + "-" + std::to_string(i);
      int64_t size = 1000 + 37000 * i + s;
      multi[s].push_back(Line(name, size));
      multi_objects[name] = size;
    }
  }
  // "bad": good lines around a 404 source, a source answering 500 to
  // every attempt, a URL whose path ends in "/", a short line and an empty
  // one (neither counted).
  const std::vector<std::string> bad = {
      Line("b-ok1", 1000),
      Line("b-404", 2000, "status=404"),
      Line("b-500", 500, "status=500&sig=SECRET-SIG"),
      src_.endpoint() + "/obj/10/ STANDARD 10",
      "two fields",
      "",
      Line("b-ok2", 3000)};
  // "gap": its first line is the only multipart object of the test, and the
  // store holds back its upload's start for 15 s; the other lines finish
  // first.
  const std::vector<std::string> gap = {Line("g-big", (2 << 20) + 99), Line("g-1", 500),
                                        Line("g-2", 600), Line("g-3", 700)};
  // "dup": two URLs whose paths end in the same name; the second is refused
  // (the first object is not overwritten), the first listed again is copied
  // again.
  const std::vector<std::string> dup = {Line("same", 500), Line("same", 600, "sig=SECRET-SIG"),
                                        Line("same", 500), Line("d-ok", 700)};
  json scenario = {{"tasks",
                    {[&] {
                       json j = Job("multi", {{{"lines", multi[0]}}, {{"lines", multi[1]}}});
                       j["giveSliceNames"] = true;
                       return j;
                     }(),
                     // Its slice URL fails once: the agent asks for a fresh one.
                     Job("bad", {{{"lines", bad}, {"failDownloads", 1}}}),
                     Job("gap", {{{"lines", gap}}}), Job("dup", {{{"lines", dup}}})}}};
  CpSim cp(scenario, rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  ASSERT_TRUE(tav_.SetFaults({{"delay_ms", 15000}, {"delay_next", 1}, {"methods", {"POST"}}}));

  AgentSettings settings;
  const std::string metrics = "127.0.0.1:" + std::to_string(FreePort());
  settings.metrics_listen = metrics;
  auto agent = StartAgent(cp, "agent", settings);
  // The gap: the later lines of "gap" are stored while its first is not,
  // and the updates of that time report neither them nor an offset.
  int64_t gap_seen = 0, gap_closed = 0;
  const auto until = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < until && gap_closed == 0) {
    const bool small = !tav_.Object(kBucket, "gap/g-1").is_null() &&
                       !tav_.Object(kBucket, "gap/g-2").is_null() &&
                       !tav_.Object(kBucket, "gap/g-3").is_null();
    const bool big = !tav_.Object(kBucket, "gap/g-big").is_null();
    if (small && !big && gap_seen == 0) {
      gap_seen = NowMs();
      // Mid-copy, the agent's endpoint shows the transfers of "gap" handed
      // out and not yet all counted.
      std::string mid;
      ASSERT_EQ(GetStatus("http://" + metrics + "/metrics", &mid), 200);
      EXPECT_GE(MetricValue(mid, "ferrolane_agent_transfers_leased_total{task=\"gap\"}"), 4)
          << mid;
      // Listed in all: with the counted series, the job's share done.
      EXPECT_EQ(MetricValue(mid, "ferrolane_agent_transfers_listed_total{task=\"gap\"}"), 4) << mid;
      EXPECT_EQ(MetricValue(mid, "ferrolane_agent_transfers_counted_total{outcome=\"finished\","
                                 "task=\"gap\"}"),
                -1)
          << mid;
    }
    if (big) gap_closed = NowMs();
    ASSERT_TRUE(agent->running()) << agent->Diagnostics();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(gap_seen, 0) << "the later lines of gap were never stored before its first";
  ASSERT_GT(gap_closed, 0) << agent->Diagnostics();

  // Until every job is done, the agent's metrics are scraped; a job's
  // series go when it leaves the listing after it is done, so the last
  // scrape that still has them holds its final figures.
  std::map<std::string, std::string> last_scrape;
  bool all_done = false;
  for (auto end = std::chrono::steady_clock::now() + 150s;
       !all_done && std::chrono::steady_clock::now() < end;) {
    all_done = cp.State().value("allDone", false);
    std::string text;
    ASSERT_EQ(GetStatus("http://" + metrics + "/metrics", &text), 200);
    for (const char* job : {"multi", "gap", "bad"}) {
      if (text.find(std::string("task=\"") + job + "\"") != std::string::npos) {
        last_scrape[job] = text;
      }
    }
    if (!all_done) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(all_done) << cp.State().dump(1) << agent->Diagnostics();
  json st = cp.State();
  EXPECT_TRUE(st["problems"].empty()) << st["problems"];

  int held = 0;
  for (const auto& [t, item] : JobUpdates(cp, "gap")) {
    if (t > gap_seen && t < gap_closed) {
      ++held;
      EXPECT_EQ(item["finishedCount"], 0) << item;
      EXPECT_EQ(item["offset"], 0) << item;
    }
  }
  EXPECT_GE(held, 1) << "no update while the gap was open";
  json g = cp.Task("gap");
  EXPECT_EQ(g["finishedCount"], 4);
  EXPECT_EQ(g["failedCount"], 0);
  EXPECT_EQ(g["offset"], SliceBytes(gap));

  json m = cp.Task("multi");
  EXPECT_EQ(m["slice"], 1);
  EXPECT_EQ(m["finishedCount"], 10);
  EXPECT_EQ(m["failedCount"], 0);
  EXPECT_EQ(m["offset"], SliceBytes(multi[1]));  // behind the last line of the last slice
  for (const auto& s : m["slices"]) EXPECT_GE(s["downloads"], 1);
  for (const auto& [name, size] : multi_objects) ExpectCopied("multi/" + name, name, size);

  json b = cp.Task("bad");
  EXPECT_EQ(b["totalCount"], 5);
  EXPECT_EQ(b["finishedCount"], 2);
  EXPECT_EQ(b["failedCount"], 3);
  EXPECT_EQ(b["offset"], SliceBytes(bad));
  std::map<std::string, std::string> failed;
  for (const auto& f : b["failedTasks"]) failed[f["objectName"]] = f["errInfo"];
  ASSERT_EQ(failed.size(), 3u) << b["failedTasks"];  // each failure reported once
  ASSERT_TRUE(failed.count("b-404")) << b["failedTasks"];
  EXPECT_EQ(failed["b-404"], "source object: b-404 not exits");
  ASSERT_TRUE(failed.count("b-500")) << b["failedTasks"];
  ASSERT_TRUE(failed.count("")) << b["failedTasks"];  // the "/" path: no object name
  EXPECT_EQ(failed[""], "wrong url to migrate, please check again");
  ExpectCopied("bad/b-ok1", "b-ok1", 1000);
  ExpectCopied("bad/b-ok2", "b-ok2", 3000);
  EXPECT_TRUE(tav_.Object(kBucket, "bad/b-404").is_null());
  EXPECT_EQ(b["slices"][0]["failedDownloads"], 1);
  EXPECT_EQ(b["slices"][0]["downloads"], 2);
  EXPECT_EQ(b["slices"][0]["version"], 2);  // the URL the control plane refreshed

  json d = cp.Task("dup");
  EXPECT_EQ(d["finishedCount"], 3);
  EXPECT_EQ(d["failedCount"], 1);
  EXPECT_EQ(d["offset"], SliceBytes(dup));
  ASSERT_EQ(d["failedTasks"].size(), 1u) << d["failedTasks"];
  EXPECT_EQ(d["failedTasks"][0]["objectName"], "same");
  EXPECT_EQ(d["failedTasks"][0]["errInfo"], "destination name \"same\" is already taken by " +
                                                src_.Url(500, "same") + " in this slice");
  ExpectCopied("dup/same", "same", 500);
  EXPECT_EQ(Writes("dup/same"), 2);
  ExpectCopied("dup/d-ok", "d-ok", 700);
  const std::string dup_ledger = ReadWhole(agent->dir() / "data" / "failed-objects" / "dup.jsonl");
  EXPECT_EQ(dup_ledger.find("SECRET-SIG"), std::string::npos) << dup_ledger;
  {
    json j = json::parse(dup_ledger.substr(0, dup_ledger.find('\n')));
    EXPECT_EQ(j["outcome"], "refused") << j;
    EXPECT_EQ(j["attempts"], 0) << j;
    EXPECT_EQ(j["invalidLine"], true) << j;
    EXPECT_EQ(j["error"], d["failedTasks"][0]["errInfo"]) << j;
    EXPECT_EQ(j["srcUrl"], src_.Url(600, "same") + "?...") << j;  // its query cut off
  }

  // The agent's metrics agree with the control plane's counts.
  auto series = [&](const std::string& job, const std::string& name, const std::string& outcome) {
    const std::string labels = outcome.empty() ? "{task=\"" + job + "\"}"
                                               : "{outcome=\"" + outcome + "\",task=\"" + job + "\"}";
    return MetricValue(last_scrape[job], "ferrolane_agent_" + name + labels);
  };
  EXPECT_EQ(series("multi", "transfers_counted_total", "finished"), 10) << last_scrape["multi"];
  EXPECT_EQ(series("multi", "transfers_counted_total", "failed"), -1) << last_scrape["multi"];
  EXPECT_EQ(series("multi", "transfers_listed_total", ""), 10) << last_scrape["multi"];
  EXPECT_EQ(series("bad", "transfers_listed_total", ""), 5) << last_scrape["bad"];
  EXPECT_EQ(series("gap", "transfers_counted_total", "finished"), 4) << last_scrape["gap"];
  EXPECT_EQ(series("gap", "checkpoint_offset_bytes", ""), SliceBytes(gap)) << last_scrape["gap"];
  EXPECT_EQ(series("bad", "transfers_counted_total", "finished"), 2) << last_scrape["bad"];
  EXPECT_EQ(series("bad", "transfers_counted_total", "failed"), 3) << last_scrape["bad"];
  EXPECT_EQ(series("bad", "transfers_retired_total", "failed"), 3) << last_scrape["bad"];
  // Each failed object was re-queued once (DispatchMaxRetryTimes 1).
  EXPECT_EQ(series("bad", "transfers_requeued_total", ""), 3) << last_scrape["bad"];
  // Jobs that have left the listing leave no series behind.
  std::string scraped;
  for (auto end = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms)) {
    ASSERT_EQ(GetStatus("http://" + metrics + "/metrics", &scraped), 200);
    if (scraped.find("task=\"") == std::string::npos) break;
  }
  EXPECT_EQ(scraped.find("task=\""), std::string::npos) << scraped;

  // The failed-object ledger of "bad": one line per failed object, with its
  // error, attempts and worker, and no signature from the object's URL.
  const fs::path ledger = agent->dir() / "data" / "failed-objects" / "bad.jsonl";
  const std::string ledger_text = ReadWhole(ledger);
  EXPECT_EQ(ledger_text.find("SECRET-SIG"), std::string::npos) << ledger_text;
  std::map<std::string, json> lines;
  std::istringstream in(ledger_text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    std::string url = j.value("srcUrl", "");
    url = url.substr(0, url.find('?'));
    lines[url.substr(url.rfind('/') + 1)] = j;
  }
  ASSERT_EQ(lines.size(), 3u) << ledger_text;
  ASSERT_TRUE(lines.count("b-404") && lines.count("b-500") && lines.count("")) << ledger_text;
  EXPECT_EQ(lines["b-404"]["error"], "source object: b-404 not exits");
  EXPECT_EQ(lines["b-404"]["attempts"], 2);
  EXPECT_EQ(lines["b-500"]["attempts"], 2);
  EXPECT_NE(lines["b-500"]["error"].get<std::string>().find("500"), std::string::npos);
  EXPECT_EQ(lines[""]["error"], "wrong url to migrate, please check again");
  EXPECT_EQ(lines[""]["attempts"], 2);
  for (auto& [name, j] : lines) {
    EXPECT_EQ(j["migrationTaskId"], "bad") << j;
    EXPECT_EQ(j["outcome"], "failed") << j;
    EXPECT_FALSE(j.value("worker", "").empty()) << j;
  }

  // Shutdown signs off; the slice files are gone from the data directory,
  // the ledger stays.
  EXPECT_EQ(agent->Terminate(), 1);
  EXPECT_EQ(cp.State()["calls"].value("quit", 0), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(agent->dir() / "data")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"failed-objects"});
}

TEST_F(AgentE2ETest, SeparateWorkerRemovedJobAndTokenExpiry) {
  std::vector<std::vector<std::string>> keep(2);
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 4; ++i) {
      keep[s].push_back(Line("k" + std::to_string(s) + "-" + std::to_string(i), 2000 + i));
    }
  }
  const std::vector<std::string> drop = {Line("d-0", 100), Line("d-1", 200), Line("d-2", 300)};
  // "window": its daily window (minutes of the local day) excludes now, both
  // as m and as m - 1440, for the next hour.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int m = local.tm_hour * 60 + local.tm_min;
  const int closed_start = m < 720 ? m + 60 : m - 300;
  json scenario = {
      // The first token answers 4 after 7 calls (an update and a listing
      // every 10 s): in the fourth round, after "drop" is gone.
      {"tokenExpireAfterCalls", 7},
      {"tasks",
       {Job("keep", {{{"lines", keep[0]}}, {{"lines", keep[1]}}}), [&] {
          // Listed by the first two listings: its lines reach the task
          // manager in the second round, then it is gone.
          json j = Job("drop", {{{"lines", drop}}});
          j["removeAfterListCalls"] = 2;
          return j;
        }(),
        [&] {
          json j = Job("window", {{{"lines", {Line("w-0", 4000), Line("w-1", 4001)}}}});
          j["dailyStartTime"] = closed_start;
          j["dailyEndTime"] = closed_start + 50;
          return j;
        }()}}};
  CpSim cp(scenario, rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();

  AgentSettings s;
  s.mix_worker = false;
  auto agent = StartAgent(cp, "agent", s);
  // No worker yet: "drop" is dispatched into the task manager (second
  // round), then no longer listed (third round) and dropped by the agent.
  ASSERT_TRUE(cp.WaitFor(
      [&](const json&) {
        return agent->AgentLog().find("[task:drop] has not in running task maps, now delete it") !=
               std::string::npos;
      },
      60s))
      << agent->Diagnostics();
  ASSERT_TRUE(cp.Task("drop")["removed"]);
  EXPECT_NE(agent->AgentLog().find("task queue len is 7"), std::string::npos);  // 4 + 3 queued
  EXPECT_EQ(cp.State()["tokens"].size(), 1u);  // not yet re-registered
  EXPECT_TRUE(tav_.State()["objects"].empty());
  // Outside its window "window" is neither downloaded nor dispatched; the
  // control plane opens the window to the whole day.
  EXPECT_EQ(cp.Task("window")["slices"][0]["downloads"], 0);
  EXPECT_NE(agent->AgentLog().find("[task:window] now: ["), std::string::npos);
  ASSERT_TRUE(cp.Patch("window", {{"dailyStartTime", 0}, {"dailyEndTime", 1439}}));
  auto worker = StartWorker("worker");

  ASSERT_TRUE(cp.WaitDone(120s)) << cp.State().dump(1) << agent->Diagnostics();
  json st = cp.State();
  EXPECT_TRUE(st["problems"].empty()) << st["problems"];
  json k = cp.Task("keep");
  EXPECT_EQ(k["finishedCount"], 8);
  EXPECT_EQ(k["failedCount"], 0);
  EXPECT_EQ(k["offset"], SliceBytes(keep[1]));
  for (int sl = 0; sl < 2; ++sl) {
    for (int i = 0; i < 4; ++i) {
      std::string name = "k" + std::to_string(sl) + "-" + std::to_string(i);
      ExpectCopied("keep/" + name, name, 2000 + i);
    }
  }
  EXPECT_EQ(cp.Task("window")["finishedCount"], 2);
  ExpectCopied("window/w-0", "w-0", 4000);
  ExpectCopied("window/w-1", "w-1", 4001);
  // The removed job's queued transfers were retired, never copied, and the
  // failed-object ledger names each of them.
  for (const char* name : {"drop/d-0", "drop/d-1", "drop/d-2"}) {
    EXPECT_TRUE(tav_.Object(kBucket, name).is_null()) << name;
  }
  std::set<std::string> retired;
  std::istringstream ledger(ReadWhole(agent->dir() / "data" / "failed-objects" / "drop.jsonl"));
  for (std::string line; std::getline(ledger, line);) {
    json j = json::parse(line);
    EXPECT_EQ(j["outcome"], "task deleted") << j;
    EXPECT_EQ(j["error"], "the migrate task has been deleted") << j;
    EXPECT_EQ(j["attempts"], 0) << j;
    EXPECT_EQ(j["dstPrefix"], "drop") << j;
    retired.insert(j["dstObject"].get<std::string>());
  }
  EXPECT_EQ(retired, (std::set<std::string>{"d-0", "d-1", "d-2"}));
  EXPECT_TRUE(cp.WaitFor(
      [&](const json&) {
        return agent->AgentLog().find("task queue len is 0, online tasks len is 0") !=
               std::string::npos;
      },
      30s));

  // Token expiry: the first token expired, the agent registered again and
  // the new registration resumed "keep" from the control plane's record.
  ASSERT_GE(st["tokens"].size(), 2u) << st["tokens"];
  int expired = 0;
  for (const auto& t : st["tokens"]) expired += t["expired"].get<bool>() ? 1 : 0;
  EXPECT_EQ(expired, 1);
  json inits = cp.Calls("init");
  ASSERT_GE(inits.size(), 2u);
  const json& again = inits[1]["answer"];
  EXPECT_EQ(again["statusCode"], 1);
  ASSERT_EQ(again["result"].size(), 2u) << again;  // "keep" and "window"
  // The new registration carries the counts last reported under the old
  // token; the final counts above show the agent resumed from them without
  // counting a line twice.
  int64_t reported = 0;
  for (const auto& [t, item] : JobUpdates(cp, "keep")) {
    if (t <= inits[1].value("timeMs", int64_t{0})) reported = item["finishedCount"];
  }
  for (const auto& item : again["result"]) {
    if (item["taskId"] == "keep") {
      EXPECT_EQ(item["finishedCount"], reported);
    }
  }
  EXPECT_NE(agent->AgentLog().find("has been expire, reload it now"), std::string::npos);
  for (int sl = 0; sl < 2; ++sl) {
    for (int i = 0; i < 4; ++i) {
      std::string key = "keep/k" + std::to_string(sl) + "-" + std::to_string(i);
      EXPECT_GE(Writes(key), 1) << key;
    }
  }
  EXPECT_EQ(worker->Terminate(), 1);
  EXPECT_EQ(agent->Terminate(), 1);
}

TEST_F(AgentE2ETest, RestartedAgentResumesFromTheReportedOffset) {
  // Three transfers per round (buffer bound 2): the slice takes rounds. Each
  // object's source answers 2.5 s later than the one before, so the copies
  // end one by one and an update reports an offset inside the slice.
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) {
    lines.push_back(
        Line("r-" + std::to_string(i), 3000 + i, "delay_ms=" + std::to_string(2500 * i)));
  }
  CpSim cp(json{{"tasks", {Job("resume", {{{"lines", lines}}})}}}, rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  AgentSettings s;
  s.local_buffer = 2;
  auto first = StartAgent(cp, "first", s);
  ASSERT_TRUE(cp.WaitFor(
      [](const json& st) {
        const json& t = st["tasks"][0];
        return t["offset"].get<int64_t>() > 0 && t["finishedCount"].get<int64_t>() < 8;
      },
      90s))
      << first->Diagnostics();
  first->Kill();  // no sign-off, no drain
  const json at_kill = cp.Task("resume");
  const int64_t offset = at_kill["offset"];
  const int64_t counted = at_kill["finishedCount"];
  ASSERT_GT(counted, 0);
  ASSERT_LT(counted, 8);
  // The counted lines are exactly the ones before the offset.
  EXPECT_EQ(offset, SliceBytes({lines.begin(), lines.begin() + counted}));

  rpc_port_ = FreePort();  // the killed agent's port may linger in TIME_WAIT
  auto second = StartAgent(cp, "second", s);
  ASSERT_TRUE(cp.WaitDone(150s)) << cp.State().dump(1) << second->Diagnostics();
  json inits = cp.Calls("init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1]["answer"]["result"][0]["offset"], offset);
  EXPECT_EQ(inits[1]["answer"]["result"][0]["finishedCount"], counted);

  json t = cp.Task("resume");
  EXPECT_EQ(t["finishedCount"], 8);
  EXPECT_EQ(t["failedCount"], 0);
  EXPECT_EQ(t["offset"], SliceBytes(lines));
  EXPECT_TRUE(cp.State()["problems"].empty()) << cp.State()["problems"];
  for (int i = 0; i < 8; ++i) {
    const std::string name = "r-" + std::to_string(i);
    ExpectCopied("resume/" + name, name, 3000 + i);
    // Lines before the reported offset are never dispatched again.
    if (i < counted) {
      EXPECT_EQ(Writes("resume/" + name), 1) << name;
    }
  }
  EXPECT_EQ(second->Terminate(), 1);
}

// Lines of `text` holding `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The number N of the "(repeated N times)" lines among `lines`, summed.
int64_t RepeatCounts(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) {
    const size_t at = l.rfind(" (repeated ");
    if (at != std::string::npos) n += std::atoll(l.c_str() + at + 11);
  }
  return n;
}

// A worker with the wrong token is refused on every fetch, ten times a
// second, for as long as it runs: both logs keep one line per kind of
// refusal and count the rest.
TEST_F(AgentE2ETest, WrongTokenWorkerRefusalsAreCountedNotWrittenEachTime) {
  CpSim cp(json{{"tasks", json::array()}}, rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  AgentSettings s;
  s.mix_worker = false;
  auto agent = StartAgent(cp, "agent", s);
  ASSERT_TRUE(cp.WaitFor(
      [&](const json&) {
        return agent->AgentLog().find("agent start success") != std::string::npos;
      },
      30s))
      << agent->Diagnostics();
  auto worker = StartWorker("worker", "not-the-agents-token");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(worker->Terminate(), 1);
  EXPECT_EQ(agent->Terminate(), 1);

  const std::string wlog = ReadWhole(worker->dir() / "log" / "worker.log.wf");
  const auto errors = LinesWith(wlog, "getTask error: invalid token");
  const auto fetches = LinesWith(wlog, "migration-worker request 8 tasks, get 0 tasks actually");
  // The first of each, then one count line (at the stop).
  EXPECT_GE(errors.size(), 1u) << wlog;
  EXPECT_LE(errors.size(), 3u) << wlog;
  EXPECT_LE(fetches.size(), 3u) << wlog;
  // About 25 fetches at 100 ms: all but the first counted.
  EXPECT_GE(RepeatCounts(errors), 10) << wlog;
  EXPECT_GE(RepeatCounts(fetches), 10) << wlog;

  for (const char* file : {"agent.log", "agent.wf.log"}) {
    SCOPED_TRACE(file);
    const std::string alog = ReadWhole(agent->dir() / "log" / file);
    const auto refusals = LinesWith(alog, "refused: invalid token");
    EXPECT_GE(refusals.size(), 1u) << alog;
    EXPECT_LE(refusals.size(), 3u) << alog;
    EXPECT_GE(RepeatCounts(refusals), 10) << alog;
  }
}

}  // namespace
}  // namespace fl::testing
