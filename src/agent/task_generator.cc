// AgentGenerator: registration, the list refresh, re-registration, sign-off,
// slice file names and slice downloads.
#include "agent/task_generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "agent/slice_line.h"
#include "common/metrics.h"
#include "common/transfer_codes.h"
#include "log/log.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

log::Logger& Log() { return log::AgentLogger(); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Writes all of `data` to `fd`.
Status WriteAll(int fd, const char* data, size_t n) {
  // write() may accept fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Status::Error(Sprintf("write: %s", std::strerror(errno)));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::OK();
}

}  // namespace

// ---- helpers ----

bool InDailyWindow(int64_t start, int64_t end, int m) {
  // Testing `m` a second time, shifted down by 1440, lets a range that starts below zero wrap
  // round. With start -60 and end 120, m = 60 matches directly, m = 1410 matches as -30, and m =
  // 1000 matches neither way. Both ends are inclusive.
  const int64_t m2 = int64_t{m} - 1440;
  return (start <= m && m <= end) || (start <= m2 && m2 <= end);
}

// Reduces a name from outside to one path element, so that it cannot lead out of the data
// directory: "../x" becomes "x". An empty result ("a/", "..", or a name holding a NUL) tells the
// caller to make up a name.
std::string PlainFileName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::string();
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (name == "." || name == "..") return std::string();
  return std::string(name);
}

Status TransferTaskBuffer::Add(std::shared_ptr<common::TransferTask> t) {
  if (static_cast<int64_t>(Transfer_task_buffer.size()) > LocalBufferTaskSize) {
    return Status::Error(ErrorCode::kResourceExhausted, "the task buffer is full");
  }
  // Every transfer enters here once, read from its slice: the job's count
  // of objects listed so far.
  metrics::TransferListed(t->MigTaskInfoId);
  // The same transfer enters both queues: this one feeds Next, while HasDoneTask keeps line order
  // for the update loop. Despite its name, HasDoneTask holds transfers from the moment they are
  // listed, finished or not.
  Transfer_task_buffer.push_back(t);
  HasDoneTask.push_back(std::move(t));
  return Status::OK();
}

// Returns the front transfer without removing it, so repeated calls give the same one until the
// caller pops it.
Result<std::shared_ptr<common::TransferTask>> TransferTaskBuffer::Next() const {
  if (Transfer_task_buffer.empty()) {
    return Status::Error(ErrorCode::kNotFound, "the buffer is empty");
  }
  return Transfer_task_buffer.front();
}

// ---- generator ----

AgentGenerator::AgentGenerator(const Configure& cfg, common::TaskManager* task_manager,
                               qmx::http::Client* downloads, GeneratorOptions options)
    : cfg_(cfg), task_manager_(task_manager), downloads_(downloads), options_(std::move(options)) {}

// Hands out a shared reference so that requests run without mu_ and the client outlives a
// replacement by init. It locks mu_ itself, as agentToken does; loadTaskList, which runs under
// mu_, therefore reads the members directly.
std::shared_ptr<const AgentClient> AgentGenerator::client() const {
  MutexLock l(mu_);
  return agentClient_;
}

std::shared_ptr<MigrationTaskInfo> AgentGenerator::Find(const std::string& task_id) const {
  MutexLock l(mu_);
  auto it = dispatchMap_.find(task_id);
  return it == dispatchMap_.end() ? nullptr : it->second;
}

std::vector<std::string> AgentGenerator::TaskIds() const {
  MutexLock l(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, rec] : dispatchMap_) ids.push_back(id);
  return ids;
}

std::string AgentGenerator::agentToken() const {
  MutexLock l(mu_);
  return agentToken_;
}

void AgentGenerator::Pause(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  // A sleep on the options' clock is not woken by Stop, so the flag is checked just before it; the
  // wait on pause_cv_ below ends as soon as Stop signals.
  if (options_.pause_on_clock) {
    if (!stop_.load()) options_.clock->SleepFor(d);
    return;
  }
  std::unique_lock<std::mutex> l(pause_mu_);
  pause_cv_.wait_for(l, d, [this] { return stop_.load(); });
}

// Joining with an absolute name would discard the data path. The names stored in LocalTaskFileName
// hold no slash: they come from PlainFileName or GenMigrationTaskFileName.
std::string AgentGenerator::LocalPath(const std::string& file_name) const {
  return (std::filesystem::path(cfg_.Agent.DataPath) / file_name).string();
}

Status AgentGenerator::RemoveLocalFile(const std::string& task_id, const std::string& file_name) {
  const std::string path = LocalPath(file_name);
  // With an empty name the path would be the data directory itself.
  if (file_name.empty()) return Status::OK();
  // A missing file counts as removed, since a slice may be dropped before it was ever downloaded.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Log().Error("[task:%s] remove local file %s err: %s", task_id, path,
                       std::strerror(errno));
  }
  Log().Trace("[task:%s] remove local file %s success", task_id, path);
  return Status::OK();
}

std::string AgentGenerator::NewSuffix() {
  static constexpr char kChars[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Guards suffixes_; the random engine is per thread. This lock comes last in the order:
  // taskUpdate gets here holding mu_ and a buffer lock, so nothing below may take either of them.
  MutexLock l(suffix_mu_);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  while (true) {
    std::string s(10, '0');
    for (char& c : s) c = kChars[pick(rng)];
    // The insert fails for a suffix handed out before by this generator, and the loop then draws
    // another one.
    if (suffixes_.insert(s).second) return s;
  }
}

// Clears stop_, so a stopped generator can be started again. The client is built before mu_ is
// taken, so a failure there leaves the old client and records in place. mu_ is then held across
// the registration request, and other methods that need it wait.
Status AgentGenerator::init() {
  stop_.store(false);
  AgentClientOptions copts = options_.client;
  copts.path = cfg_.Server.Path;
  FL_ASSIGN_OR_RETURN(std::shared_ptr<AgentClient> c,
                      NewClientWithConfig(cfg_.Account.AccessKeyId, cfg_.Account.SecretAccessKey,
                                          cfg_.Server.Host, false, copts));
  MutexLock l(mu_);
  dispatchMap_.clear();
  agentClient_ = std::move(c);
  return loadTaskList();
}

// Must be called with mu_ held, as init and reLoadTaskList do; both empty the map first, because
// records are only added here.
Status AgentGenerator::loadTaskList() {
  if (agentClient_ == nullptr) return Status::Error("agent client not initialised");
  std::string body = EncodeAgentInitializationConfig(cfg_.Agent.MigrationTaskList);
  Result<AgentInitResBody> res = agentClient_->agentInitialization(std::move(body));
  if (!res.ok()) return Log().Error("query server init agent error: %s", res.status());
  // Having no tasks is a normal start: the map stays empty and later list refreshes may fill it.
  if (res->StatusCode == common::AGENT_TASK_NOT_EXISTS) {
    Log().Info("there has no task to migrate, agent master init success");
    return Status::OK();
  }
  if (res->StatusCode != common::AGENT_STATUS_OK) {
    Log().Error("%s", res->Message).IgnoreError();
    return Status::Error(res->Message);
  }
  agentToken_ = res->AgentToken;
  std::vector<std::string> ids;
  for (const TaskInfoItem& item : res->Result) {
    std::shared_ptr<MigrationTaskInfo> rec = taskItem2TaskInfo(item);
    {
      MutexLock bl(rec->TaskBuffer.Mu);
      Log().Info("[task:%s] get taskinfo from server, object list url: %s, local file name: %s",
                 rec->TaskId, UrlForLog(rec->ListFileSliceURL), rec->LocalTaskFileName);
    }
    ids.push_back(rec->TaskId);
    // `rec->TaskId` is still readable here, because std::move is only a cast and the pointer is
    // emptied by the assignment itself, after the key has been looked up. An id listed twice keeps
    // the later record.
    dispatchMap_[rec->TaskId] = std::move(rec);
  }
  task_manager_->UpdateMigrationMap(ids);
  Log().Info("total get %d tasks, agent master init success", res->Result.size());
  return Status::OK();
}

std::shared_ptr<MigrationTaskInfo> AgentGenerator::taskItem2TaskInfo(const TaskInfoItem& item) {
  auto rec = std::make_shared<MigrationTaskInfo>(cfg_.Agent.LocalBufferTaskSize);
  rec->TaskId = item.TaskId;
  rec->Name = item.Name;
  rec->MigrationDone = item.MigrationDone;
  rec->Strategy = item.Strategy;
  rec->SrcDataProvider = item.SrcProvider;
  rec->SrcType = common::CloudTypeOf(item.SrcProvider);
  rec->SrcAkEncrypt = item.SrcAkEncrypt;
  rec->SrcSkEncrypt = item.SrcSkEncrypt;
  rec->SrcBucket = item.SrcBucket;
  rec->SrcPrefix = item.SrcPrefix;
  rec->SrcEndpoint = item.SrcEndpoint;
  rec->SrcRegion = item.SrcRegion;
  rec->UrlList = item.UrlList;
  rec->DstAkEncrypt = item.DstAkEncrypt;
  rec->DstSkEncrypt = item.DstSkEncrypt;
  rec->DstBucket = item.DstBucket;
  rec->DstPrefix = item.DstPrefix;
  rec->DstEndpoint = item.DstEndpoint;
  rec->DstRegion = item.DstRegion;
  rec->DstAcl = item.DstAcl;
  rec->DstStorageClass = item.DstStorageClass;
  rec->DstBucketStorageClass = item.DstBucketStorageClass;
  rec->BandWidth = cfg_.FlowControl.BandWidth.load();
  rec->ListFileSliceIndex = item.ListFileSliceIndex;
  // A configured internal endpoint replaces the server's one for every task, so it has to suit all
  // of them.
  if (!cfg_.Agent.SrcInternalEndpoint.empty()) rec->SrcEndpoint = cfg_.Agent.SrcInternalEndpoint;
  if (!cfg_.Agent.DstInternalEndpoint.empty()) rec->DstEndpoint = cfg_.Agent.DstInternalEndpoint;

  // Three sources are tried in turn: the server's name, the name in the URL, then one built from
  // the task's fields. The last two get a unique suffix, which keeps tasks with equal names from
  // sharing a file. taskUpdate names later slices by the same steps.
  std::string name = PlainFileName(item.ListFileSliceName);
  if (name.empty()) {
    Result<std::string> base = GenFileNameFromUrl(item.ListFileSliceUrl);
    std::string b = base.ok() ? PlainFileName(*base) : std::string();
    if (b.empty()) b = GenMigrationTaskFileName(*rec);
    name = b + "_" + NewSuffix();
  }

  // The fields from here on are shared with the list refresh and the update loop, which use them
  // under this lock.
  MutexLock l(rec->TaskBuffer.Mu);
  rec->RunningStatus = item.RunningStatus;
  rec->DailyStartTime = item.DailyStartTime;
  rec->DailyEndTime = item.DailyEndTime;
  rec->ListFileSliceURL = item.ListFileSliceUrl;
  rec->IsListFileURLValid = true;
  rec->LocalTaskFileName = std::move(name);
  rec->DispcheckPoint.Offset = item.Offset;
  rec->DispcheckPoint.DispatchDone = item.DispatchDone;
  // The counters continue from the server's values. With a total of 100, 40 finished and 2 failed,
  // the update loop marks the task done after 58 more transfers.
  rec->DispcheckPoint.DispatchProcessedCount.TotalObjectCount = item.TotalCount;
  rec->DispcheckPoint.DispatchProcessedCount.TotalFinishedCount = item.FinishedCount;
  rec->DispcheckPoint.DispatchProcessedCount.TotalFailCount = item.FailedCount;
  Log().Info(
      "[task:%s] get new task from server [TotalCount: %d, FinishedCount: %d, FailedCount: %d, "
      "Offset: %d, ListFileSliceIndex: %d, DispatchDone: %t]",
      rec->TaskId, item.TotalCount, item.FinishedCount, item.FailedCount, item.Offset,
      item.ListFileSliceIndex, item.DispatchDone);
  return rec;
}

Result<std::string> AgentGenerator::GenFileNameFromUrl(std::string_view url) {
  auto split = [](std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t p = s.find(sep, start);
      parts.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    return parts;
  };
  std::vector<std::string_view> q = split(url, '?');
  if (q.size() == 2) {
    std::vector<std::string_view> parts = split(q[0], '/');
    if (parts.size() == 4) return std::string(parts[3]);
  }
  return Status::Error(ErrorCode::kInvalidArgument, "the url not format");
}

// For provider "s3", task "t1", buckets "src" and "dst" and prefix "a/b" the result is
// "S3_t1_src_a%2Fb_dst". It is the same for every slice of a task, hence the suffix callers add.
std::string AgentGenerator::GenMigrationTaskFileName(const MigrationTaskInfo& r) {
  // Every piece but the escaped prefix may hold a "/"; the name must stay a
  // single path element.
  std::string name = Upper(r.SrcDataProvider) + "_" + r.TaskId + "_" + r.SrcBucket + "_" +
                     QueryEscape(r.SrcPrefix) + "_" + r.DstBucket;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return name;
}

// Brings the local map in line with the server's list: known tasks are updated in place, new ones
// added, and unlisted ones dropped with their slice file. A failed request or an unexpected status
// changes nothing.
Status AgentGenerator::updateDispatchTasks() {
  std::shared_ptr<const AgentClient> c = client();
  if (c == nullptr) return Status::Error("agent client not initialised");
  Result<AgentListTaskResBody> res = c->agentListTask(agentToken());
  if (!res.ok()) return Log().Error("query server get task list err: %s", res.status());
  // Handled before mu_ is taken below, because reLoadTaskList locks it itself.
  if (res->StatusCode == common::AGENT_TOKEN_EXPIRE) {
    Log().Info("current agent token: %s has been expire, reload it now", agentToken());
    return reLoadTaskList();
  }
  std::vector<std::pair<std::string, std::string>> to_delete;  // id, file
  {
    MutexLock l(mu_);
    if (res->StatusCode == common::AGENT_TASK_NOT_EXISTS) {
      Log().Info("there has no task to migrate, place wait");
      for (const auto& entry : dispatchMap_) metrics::ForgetTask(entry.first);
      dispatchMap_.clear();
      return Status::OK();
    }
    if (res->StatusCode != common::AGENT_STATUS_OK) {
      return Log().Error("query server list ret status code is %d, message: %s",
                         res->StatusCode, res->Message);
    }
    Log().Info("query server get %d tasks", res->TotalCount);
    std::set<std::string> listed;
    std::vector<std::string> ids;
    for (const TaskInfoItem& item : res->Result) {
      listed.insert(item.TaskId);
      ids.push_back(item.TaskId);
      auto it = dispatchMap_.find(item.TaskId);
      // A known task takes over only its status, dispatch flag and daily window. Counters, offset
      // and slice file are left alone, since local progress may be ahead of what the server was
      // last told.
      if (it != dispatchMap_.end()) {
        MigrationTaskInfo& rec = *it->second;
        MutexLock bl(rec.TaskBuffer.Mu);
        rec.RunningStatus = item.RunningStatus;
        rec.DispcheckPoint.DispatchDone = item.DispatchDone;
        rec.DailyStartTime = item.DailyStartTime;
        rec.DailyEndTime = item.DailyEndTime;
        continue;
      }
      dispatchMap_[item.TaskId] = taskItem2TaskInfo(item);
      Log().Info("[task:%s] join in local dispatch map", item.TaskId);
    }
    task_manager_->UpdateMigrationMap(ids);
    for (auto it = dispatchMap_.begin(); it != dispatchMap_.end();) {
      if (listed.count(it->first) != 0) {
        ++it;
        continue;
      }
      {
        // The inner block releases the buffer lock before the erase below, which may destroy the
        // record together with that mutex. Code that got the record from Find keeps it alive
        // through its own reference.
        MigrationTaskInfo& rec = *it->second;
        MutexLock bl(rec.TaskBuffer.Mu);
        RemoveLocalFile(rec.TaskId, rec.LocalTaskFileName).IgnoreError();
      }
      Log().Info("[task:%s] has not in running task maps, now delete it", it->first);
      metrics::ForgetTask(it->first);
      it = dispatchMap_.erase(it);
    }
  }
  return Status::OK();
}

// Registers again after the token has expired and rebuilds each record from the server's answer.
// Slice files go first, because the new records may choose other file names and nothing would then
// point to the old ones. If registration fails, the map stays empty and the error is returned.
Status AgentGenerator::reLoadTaskList() {
  MutexLock l(mu_);
  std::vector<std::string> before;
  for (auto& [id, rec] : dispatchMap_) {
    before.push_back(id);
    MutexLock bl(rec->TaskBuffer.Mu);
    RemoveLocalFile(id, rec->LocalTaskFileName).IgnoreError();
  }
  dispatchMap_.clear();
  Status st = loadTaskList();
  // Jobs listed again keep their metric series; the others lose them.
  for (const std::string& id : before) {
    if (dispatchMap_.count(id) == 0) metrics::ForgetTask(id);
  }
  return st;
}

// The flag is set before the wake-up, so a loop leaving Pause sees it. A failed sign-off returns
// before the slice files are removed; a file that cannot be removed is only logged.
Status AgentGenerator::Stop() {
  stop_.store(true);
  {
    // Holding pause_mu_ closes the gap in which a thread in Pause has seen stop_ unset but is not
    // yet waiting; a signal sent in that gap would be lost.
    std::lock_guard<std::mutex> l(pause_mu_);
    pause_cv_.notify_all();
  }
  std::shared_ptr<const AgentClient> c = client();
  if (c == nullptr) return Status::OK();
  Status st = c->agentQuitTask(EncodeAgentQuitReqConfig(agentToken()));
  if (!st.ok()) return Log().Error("agent query server quit err: %s", st);
  MutexLock l(mu_);
  for (auto& [id, rec] : dispatchMap_) {
    MutexLock bl(rec->TaskBuffer.Mu);
    const std::string path = LocalPath(rec->LocalTaskFileName);
    Status rm = RemoveLocalFile(id, rec->LocalTaskFileName);
    if (!rm.ok()) {
      Log().Error("[task:%s] try delete local data file %s err: %s", id, path, rm).IgnoreError();
    } else {
      Log().Info("[task:%s] try delete local data file %s success", id, path);
    }
  }
  Log().Info("agent query server quit success");
  return Status::OK();
}

Status AgentGenerator::downloadFile2Local(const std::string& url, const std::string& path) {
  if (downloads_ == nullptr) return Status::Error("no download client");
  qmx::http::Request req;
  req.SetMethod("GET");
  size_t scheme = url.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t target = url.find_first_of("/?", host_start);
  req.SetEndpoint(url.substr(0, target));
  std::string raw = target == std::string::npos ? "/" : url.substr(target);
  if (!raw.starts_with('/')) raw = "/" + raw;
  req.SetRawTarget(raw);
  Result<qmx::http::Response> res = downloads_->Execute(req);
  if (!res.ok()) return res.status();
  std::shared_ptr<qmx::http::ReadCloser> body = res->Body();
  struct CloseBody {
    std::shared_ptr<qmx::http::ReadCloser> b;
    ~CloseBody() {
      if (b) b->Close();
    }
  } closer{body};
  if (res->StatusCode() != 200) {
    return Status::Error(Sprintf("download task list file failed, status: %s, statusCode: %d",
                                 res->StatusText(), res->StatusCode()));
  }
  // The slice goes to a temporary name first: a file under the slice's own
  // name is always complete, whatever happens to this download.
  const std::string tmp =
      (std::filesystem::path(path).parent_path() /
       ("." + std::filesystem::path(path).filename().string() + ".download-" + NewSuffix()))
          .string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(Sprintf("open %s: %s", tmp, std::strerror(errno)));
  Status st;
  const int64_t length = res->ContentLength();
  // Without a declared length a shortened body could not be told from a whole one, so such an
  // answer is refused. A length of 0 is valid and yields an empty file.
  if (length < 0) {
    st = Status::Error("written content size does not match the response content");
  } else {
    std::vector<char> buf(64 * 1024);
    int64_t left = length;
    while (left > 0 && st.ok()) {
      // Asks for no more than is still due, so bytes beyond the declared length do not reach the
      // file.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      Result<size_t> n = body->Read(buf.data(), want);
      if (!n.ok()) {
        st = n.status();
      } else if (*n == 0) {
        // The body ended before the declared length; the error keeps the partial file from being
        // renamed into place.
        st = Status::Error(ErrorCode::kUnavailable, "unexpected EOF");
      } else {
        st = WriteAll(fd, buf.data(), *n);
        left -= static_cast<int64_t>(*n);
      }
    }
  }
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier error is already held.
  if (::close(fd) != 0 && st.ok()) st = Status::Error(Sprintf("close: %s", std::strerror(errno)));
  // Both names are in the same directory, so the rename replaces an older slice in one step and
  // readers see either the old file or the new one.
  if (st.ok() && std::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Status::Error(Sprintf("rename %s: %s", tmp, std::strerror(errno)));
  }
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

// ---- process-wide generator ----

namespace {
std::atomic<AgentGenerator*> g_generator{nullptr};
}  // namespace

// Gives nullptr until SetDefaultAgentGenerator has succeeded; StaticVarInit calls that only after
// init, so the generator published there is already registered.
AgentGenerator* DefaultAgentGenerator() { return g_generator.load(); }

Status SetDefaultAgentGenerator(std::unique_ptr<AgentGenerator> generator) {
  AgentGenerator* expected = nullptr;
  AgentGenerator* raw = generator.get();
  // Only the first caller gets its pointer in. For a later one `generator` still owns the object
  // and destroys it on return, and the one already set stays in use.
  if (!g_generator.compare_exchange_strong(expected, raw)) {
    return Status::Error("default agent generator already set");
  }
  generator.release();  // lives until the process ends
  return Status::OK();
}

}  // namespace fl::agent
