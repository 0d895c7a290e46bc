/*
 * Plays the server side of a migration service for agents under test, driven by a JSON scenario.
 * Load turns the scenario into tasks, their object-list slices and rules for injected faults.
 * Handle then takes each protocol call: it tries the rules first, passes the call on to the init,
 * list, update or quit step, and logs request and answer. Reported progress moves a task through
 * its slices until it is done, and Slice serves the list files that the answers point to. One
 * mutex guards all state; helpers ending in Locked, and the private ones they share, expect it to
 * be held.
 */
#include "control_plane.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace fl::cpsim {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// The names are more than log text: they are compared with the call of an inject rule, used as
// keys of the call counters, and matched by the filter in Calls. Changing one breaks scenarios
// that use it.
const char* CallName(Call call) {
  switch (call) {
    case Call::kInit: return "init";
    case Call::kList: return "list";
    case Call::kUpdate: return "update";
    case Call::kQuit: return "quit";
  }
  return "";
}

// One object-list slice of a task: the exact bytes served, what they hold,
// and the download faults asked for.
struct ControlPlane::SliceSpec {
  // Offsets reported by an agent are checked against the length of this text.
  std::string content;
  std::string path;  // URL path it is served under
  // Both figures come from CountObjects, not from the scenario, so they describe what is really
  // served.
  int64_t objects = 0;
  int64_t bytes = 0;
  int64_t fail_downloads = 0;  // the first N downloads answer fail_status
  int fail_status = 503;
  int version = 1;  // bumped when the agent asks for a fresh URL
  // Counts every download request, including those answered with a failure.
  int64_t downloads = 0;
  int64_t failed_downloads = 0;
};

// One migration task (job) and what the agents reported about it.
struct ControlPlane::Task {
  std::string id;
  std::string name;
  // Filled for every entry of FixedKeys, with the default where the scenario is silent, so
  // TaskItem can read any of them without checking. PatchTask changes some of them later.
  ojson fixed;  // the scenario's TaskInfoItem members, by key
  std::string src_ak, src_sk, dst_ak, dst_sk;  // encrypted, Base64
  std::vector<SliceSpec> slices;
  // The sum over the slices unless the scenario sets totalCount; it decides when the task is done.
  int64_t total_count = 0;
  int64_t total_bytes = 0;
  bool give_slice_names = false;
  // Compared with the number of listings answered by the whole control plane, not with listings of
  // this task alone.
  int64_t remove_after_list_calls = 0;  // 0: never
  // How many more times a finished task is still put in an answer, so that the agent gets to see
  // its final state.
  int64_t done_listings = 1;

  size_t slice = 0;            // current slice
  int64_t offset = 0;          // resume offset in the current slice
  int64_t finished = 0;        // cumulative counts, as last reported
  int64_t failed = 0;
  int64_t bytes_reported = 0;  // "totalBytes" of the last report
  bool awaiting_install = false;  // next slice answered, agent not yet on it
  bool done = false;
  bool agent_dispatch_done = false;  // the agent's own flag, last report
  int64_t done_listed = 0;
  // Set and cleared by PatchTask; removal through remove_after_list_calls is worked out on demand
  // and does not touch this flag.
  bool removed = false;
  int64_t updates = 0;
  std::vector<json> failed_tasks;  // every "failedTasks" entry received
};

// One registration of an agent. Tokens stay in the map after they expire or quit, so State can
// still show them.
struct ControlPlane::Token {
  std::string value;
  // Also holds tasks that could not be listed at that moment, so one that becomes listable later
  // reaches the agent.
  std::set<std::string> tasks;  // ids assigned at registration
  int64_t calls = 0;
  bool expired = false;
  bool quit = false;
};

// An injected answer for calls of one kind.
struct ControlPlane::Rule {
  std::string call;  // "init", "list", "update", "quit" or "any"
  // With skip 2 and times 3, the third, fourth and fifth matching calls get the injected answer
  // and the others the normal one.
  int64_t skip = 0;  // matching calls answered normally first
  int64_t times = 1;
  int status_code = 0;   // protocol status with HTTP 200, or
  int http_status = 0;   // an HTTP status (with `body` or a JSON error)
  std::string message = "injected by the scenario";
  std::string body;
  // Kept apart from the text because an empty body is a valid thing to inject.
  bool has_body = false;
  // Counts matching calls that got as far as this rule; a call answered by an earlier rule is not
  // counted.
  int64_t seen = 0;
  int64_t fired = 0;
};

namespace {

// Base64 needs 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
// terminating zero. For 5 bytes the buffer is 4 * 2 + 1 = 9; the returned length is 8, and the
// resize drops the zero.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Accepts the public key or the whole private key in PEM form, since an RSA private key includes
// the public part needed for encryption.
Result<PkeyPtr> LoadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    // The first attempt has already consumed the memory BIO, so the second needs a new one over
    // the same text.
    bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return Status::Error("the worker key is not an RSA key in PEM form");
  }
  return key;
}

// RSAES-PKCS1-v1_5 with the worker's public key, as the service encrypts
// the transfer keys.
Result<std::string> Encrypt(EVP_PKEY* key, const std::string& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // The last call in this chain passes no output buffer and so only asks for the size needed,
  // which lands in n.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size()) <= 0) {
    return Status::Error("RSA encryption cannot start");
  }
  std::string out(n, '\0');
  // PKCS#1 v1.5 padding takes at least 11 bytes of the block, so a 2048-bit key holds at most 245
  // bytes of text. Longer input fails here, not at the size query.
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                       plain.size()) <= 0) {
    return Status::Error("a transfer key is too long for the worker's RSA key");
  }
  // The first size is an upper bound; the second call sets n to the length really written.
  out.resize(n);
  return out;
}

// Makes an id usable in a URL path and a file name: "a/b:1" becomes "a_b_1". Different ids can
// give the same result, such as "a/b" and "a_b", which Load refuses when it finds the slice path
// taken.
std::string Sanitize(const std::string& id) {
  std::string out;
  for (char ch : id) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
    out.push_back(plain ? ch : '_');
  }
  return out.empty() ? std::string("task") : out;
}

// The result has two characters for each byte, high half first, so 8 bytes give 16 hex digits.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A fixed ASCII set that does not depend on the locale, and bytes above 0x7f are simply not space,
// even where char is signed.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Objects a slice lists, read the way the agent reads them: each line
// stripped of surrounding white space, split at every single space, three
// fields or more make an object whose third field is its size (a bad number
// counts 0). A final line without a line feed is counted too.
void CountObjects(const std::string& content, int64_t* objects, int64_t* bytes) {
  *objects = 0;
  *bytes = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl;
    // The line is the half-open range from a to b, narrowed from both ends until it has no outer
    // white space.
    size_t a = pos, b = end;
    while (a < b && IsSpace(content[a])) ++a;
    while (b > a && IsSpace(content[b - 1])) --b;
    // Moved on before the checks below, because they use continue; otherwise a blank or short line
    // would be read forever.
    pos = nl == std::string::npos ? content.size() : nl + 1;
    if (a == b) continue;
    std::vector<std::string> fields;
    size_t f = a;
    while (true) {
      size_t sp = content.find(' ', f);
      // The search runs over the whole text and can find a space in a later line; one at or past b
      // means that this is the last field.
      if (sp == std::string::npos || sp >= b) {
        fields.push_back(content.substr(f, b - f));
        break;
      }
      // Two spaces in a row give an empty field: "a  10" splits into "a", "" and "10", so the
      // third field is 10.
      fields.push_back(content.substr(f, sp - f));
      f = sp + 1;
    }
    if (fields.size() < 3) continue;
    ++*objects;
    int64_t size = 0;
    const std::string& s = fields[2];
    bool ok = !s.empty();
    for (char ch : s) ok = ok && ch >= '0' && ch <= '9';
    // Any 18-digit number fits in 64 bits, so stoll cannot throw here. A longer number keeps size
    // 0, and the object is still counted.
    if (ok && s.size() <= 18) size = std::stoll(s);
    *bytes += size;
  }
}

// The SplitMix64 mixing step. It has no state, so the same input gives the same size on every run
// and platform; the unsigned arithmetic is meant to wrap around.
uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The search goes on after the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty; the calls here pass placeholders such as
// {i}.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Member `key` of `obj` as T, or `def` when absent. Throws (caught by Load)
// on a wrong type.
template <typename T>
T Get(const json& obj, const char* key, T def) {
  auto it = obj.find(key);
  // A JSON null counts as absent and gives the default.
  if (it == obj.end() || it->is_null()) return def;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + " must be a boolean");
  } else {
    // Numbers written with a fraction are refused, even 1.0, so nothing is rounded without notice.
    if (!it->is_number_integer()) {
      throw std::invalid_argument(std::string(key) + " must be an integer");
    }
  }
  return it->get<T>();
}

// The generated lines of a "generate" slice.
std::string Generate(const json& g, size_t slice_index) {
  const int64_t count = Get<int64_t>(g, "count", 0);
  // The text is built in memory as a whole, and this bounds how many lines a scenario can ask for.
  if (count < 0 || count > 10000000) throw std::invalid_argument("generate.count out of range");
  const int64_t start = Get<int64_t>(g, "start", 0);
  const std::string name_tpl = Get<std::string>(g, "name", "obj-{slice}-{i}");
  const std::string line_tpl = Get<std::string>(g, "line", "{name} STANDARD {size}");
  std::vector<int64_t> sizes;
  if (g.contains("sizes")) {
    for (const auto& s : g.at("sizes")) {
      if (!s.is_number_integer() || s.get<int64_t>() < 0) {
        throw std::invalid_argument("generate.sizes must hold sizes in bytes");
      }
      sizes.push_back(s.get<int64_t>());
    }
  }
  const int64_t min_size = Get<int64_t>(g, "minSize", 0);
  const int64_t max_size = Get<int64_t>(g, "maxSize", 0);
  const uint64_t seed = static_cast<uint64_t>(Get<int64_t>(g, "seed", 1));
  // The range matters only without a list of sizes; when sizes are given, minSize and maxSize are
  // not looked at.
  if (sizes.empty() && (max_size < min_size || min_size < 0)) {
    throw std::invalid_argument("generate needs sizes or 0 <= minSize <= maxSize");
  }
  std::string out;
  for (int64_t k = 0; k < count; ++k) {
    // The object number is offset by start, so one slice can cover 0 to 99 and the next go on from
    // 100 without repeating names.
    const int64_t i = start + k;
    int64_t size;
    if (!sizes.empty()) {
      // With three sizes, object 5 gets the one at index 2, whichever slice it is in.
      size = sizes[static_cast<size_t>(i) % sizes.size()];  // by name, across slices
    } else {
      // The added 1 makes both ends possible: 10 to 20 gives a span of 11. It also keeps the
      // divisor from being zero when minSize equals maxSize.
      const uint64_t span = static_cast<uint64_t>(max_size - min_size) + 1;
      // Depends on the seed and the object number alone, so splitting the same objects into slices
      // differently leaves their sizes unchanged.
      size = min_size + static_cast<int64_t>(SplitMix64(seed * 1000003 + static_cast<uint64_t>(i)) %
                                             span);
    }
    std::string name = ReplaceAll(ReplaceAll(name_tpl, "{i}", std::to_string(i)), "{slice}",
                                  std::to_string(slice_index));
    // The name goes in first, so a {size} inside the name template is filled by the next step as
    // well.
    std::string line = ReplaceAll(line_tpl, "{name}", name);
    line = ReplaceAll(line, "{size}", std::to_string(size));
    line = ReplaceAll(line, "{i}", std::to_string(i));
    line = ReplaceAll(line, "{slice}", std::to_string(slice_index));
    out += line;
    out += '\n';
  }
  return out;
}

// TaskInfoItem members a scenario may set, with their defaults; the order is
// the order of the item on the wire (the computed members are placed
// between them by TaskItem).
const std::vector<std::pair<const char*, json>>& FixedKeys() {
  // Built once on first use and never freed, so it stays valid while other static objects are
  // destroyed. The JSON type of each default also tells Load whether to read the member as a
  // string or as an integer.
  static const auto* keys = new std::vector<std::pair<const char*, json>>{
      {"runningStatus", kRunningStatusRunning},
      {"migrationDone", 0},
      {"strategy", 0},
      {"srcProvider", "HTTP"},
      {"srcBucket", ""},
      {"srcPrefix", ""},
      {"srcEndpoint", ""},
      {"srcRegion", ""},
      {"urlList", ""},
      {"dstBucket", ""},
      {"dstPrefix", ""},
      {"dstEndpoint", ""},
      {"dstRegion", ""},
      {"dstAcl", ""},
      {"dstStorageClass", ""},
      {"dstBucketStorageClass", ""},
      {"dailyStartTime", 0},
      {"dailyEndTime", 1439},
  };
  return *keys;
}

// Members that steer the simulation or are computed into the item. Together with FixedKeys they
// are the full set a task may have, so a new member has to be added to one of the two or Load
// refuses it.
const std::set<std::string>& SimTaskKeys() {
  static const auto* keys = new std::set<std::string>{
      "taskId", "name", "srcAk", "srcSk", "dstAk", "dstSk", "slices", "totalCount",
      "finishedCount", "failedCount", "giveSliceNames", "removeAfterListCalls", "doneListings"};
  return *keys;
}

// Reports a bad rule by throwing; Load and AddInjections both catch that and turn it into a
// status.
ControlPlane::Rule ParseRule(const json& r) {
  if (!r.is_object()) throw std::invalid_argument("an inject rule must be an object");
  for (auto it = r.begin(); it != r.end(); ++it) {
    static const std::set<std::string> known = {"call",       "skip",    "times", "statusCode",
                                                "httpStatus", "message", "body"};
    // Refusing unknown members means that a misspelt one fails at once instead of leaving a rule
    // that does something else.
    if (!known.count(it.key())) throw std::invalid_argument("unknown inject member " + it.key());
  }
  ControlPlane::Rule rule;
  rule.call = Get<std::string>(r, "call", "any");
  static const std::set<std::string> calls = {"init", "list", "update", "quit", "any"};
  if (!calls.count(rule.call)) throw std::invalid_argument("inject.call " + rule.call);
  rule.skip = Get<int64_t>(r, "skip", 0);
  rule.times = Get<int64_t>(r, "times", 1);
  rule.status_code = static_cast<int>(Get<int64_t>(r, "statusCode", 0));
  rule.http_status = static_cast<int>(Get<int64_t>(r, "httpStatus", 0));
  rule.message = Get<std::string>(r, "message", rule.message);
  rule.has_body = r.contains("body");
  rule.body = Get<std::string>(r, "body", "");
  // Without one of the three there would be nothing to answer with.
  if (rule.http_status == 0 && rule.status_code == 0 && !rule.has_body) {
    throw std::invalid_argument("an inject rule needs statusCode, httpStatus or body");
  }
  // Zero stands for not set, so only other values are checked.
  if (rule.http_status != 0 && (rule.http_status < 100 || rule.http_status > 599)) {
    throw std::invalid_argument("inject.httpStatus out of range");
  }
  return rule;
}

Answer JsonAnswer(int http_status, const ojson& body) {
  return Answer{http_status, body.dump(), "application/json"};
}

// The form for calls refused at HTTP level. Protocol refusals such as an expired token are
// different: they go out with HTTP 200 and a statusCode in the body.
Answer ErrorAnswer(int http_status, const std::string& code, const std::string& message) {
  ojson e;
  e["code"] = code;
  e["message"] = message;
  e["requestId"] = RandomHex(8);
  return JsonAnswer(http_status, e);
}

// Wall-clock time since the Unix epoch. It can jump when the clock is set, so use seq to put log
// records in order.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks the members of a request object: every expected key present with
// its type ("s" string, "i" integer, "b" boolean, "a" array), no others, in
// the given order. Missing or mistyped members fail the call; extra members
// and another order are noted as problems (a service would accept them).
Status CheckMembers(const ojson& obj, const std::vector<std::pair<const char*, char>>& expected,
                    const std::string& what, std::vector<std::string>* problems) {
  if (!obj.is_object()) return Status::Error(what + " is not a JSON object");
  std::vector<std::string> order;
  // An ordered_json keeps the members as the sender wrote them; a plain json would sort them, and
  // the order check below would mean nothing.
  for (auto it = obj.begin(); it != obj.end(); ++it) order.push_back(it.key());
  std::vector<std::string> want;
  for (const auto& [key, type] : expected) {
    want.push_back(key);
    auto it = obj.find(key);
    if (it == obj.end()) return Status::Error(what + " lacks \"" + key + "\"");
    bool ok = (type == 's' && it->is_string()) || (type == 'i' && it->is_number_integer()) ||
              (type == 'b' && it->is_boolean()) || (type == 'a' && it->is_array());
    if (!ok) return Status::Error(what + " member \"" + key + "\" has the wrong type");
  }
  // Every expected member is known to be present by now, so a difference means another order or an
  // extra member. The call goes on and only a problem is noted.
  if (order != want) {
    std::string got;
    for (const auto& k : order) got += (got.empty() ? "" : ",") + k;
    problems->push_back(what + " keys not in protocol order (or extra): " + got);
  }
  return Status::OK();
}

}  // namespace

// The constructor and destructor are defined here because the nested task and token types are
// complete only in this file, and destroying the owning pointers needs complete types.
ControlPlane::ControlPlane() = default;
ControlPlane::~ControlPlane() = default;

// Checks the key and then the whole scenario before anything is handed out. Helpers throw on bad
// input, and the single catch at the end turns that into one status starting with "scenario:", so
// a caller gets a complete control plane or none.
Result<std::unique_ptr<ControlPlane>> ControlPlane::Load(const json& scenario,
                                                         const std::string& public_key_pem,
                                                         const std::string& slice_base) {
  auto key = LoadKey(public_key_pem);
  if (!key.ok()) return key.status();
  std::unique_ptr<ControlPlane> cp(new ControlPlane());
  // Declared after cp, so on an error return the mutex is released before the object that contains
  // it is destroyed.
  MutexLock lock(cp->mu_);
  cp->slice_base_ = slice_base;
  try {
    if (!scenario.is_object()) throw std::invalid_argument("the scenario must be a JSON object");
    for (auto it = scenario.begin(); it != scenario.end(); ++it) {
      static const std::set<std::string> known = {"tasks", "inject", "tokenExpireAfterCalls",
                                                  "tokenExpireTimes", "comment"};
      if (!known.count(it.key())) throw std::invalid_argument("unknown member " + it.key());
    }
    // Zero means that tokens do not expire by themselves.
    cp->token_expire_after_calls_ = Get<int64_t>(scenario, "tokenExpireAfterCalls", 0);
    cp->token_expire_times_ = Get<int64_t>(scenario, "tokenExpireTimes", 1);
    if (scenario.contains("inject")) {
      for (const auto& r : scenario.at("inject")) cp->rules_.push_back(ParseRule(r));
    }
    if (!scenario.contains("tasks") || !scenario.at("tasks").is_array()) {
      throw std::invalid_argument("tasks must be an array");
    }
    for (const auto& t : scenario.at("tasks")) {
      if (!t.is_object()) throw std::invalid_argument("a task must be an object");
      auto task = std::make_unique<Task>();
      task->id = Get<std::string>(t, "taskId", "");
      if (task->id.empty()) throw std::invalid_argument("a task needs a taskId");
      // Reports find a task by its id alone, so two tasks with the same id could not be told
      // apart.
      if (cp->by_id_.count(task->id)) throw std::invalid_argument("duplicate taskId " + task->id);
      const std::string where = "task " + task->id + ": ";
      for (auto it = t.begin(); it != t.end(); ++it) {
        // A member must be known either as a wire member or as a simulation setting.
        bool fixed = std::any_of(FixedKeys().begin(), FixedKeys().end(),
                                 [&](const auto& kv) { return it.key() == kv.first; });
        if (!fixed && !SimTaskKeys().count(it.key())) {
          throw std::invalid_argument(where + "unknown member " + it.key());
        }
      }
      task->name = Get<std::string>(t, "name", task->id);
      for (const auto& [k, def] : FixedKeys()) {
        // The type of the default picks the type required of the scenario value.
        if (def.is_string()) {
          task->fixed[k] = Get<std::string>(t, k, def.get<std::string>());
        } else {
          task->fixed[k] = Get<int64_t>(t, k, def.get<int64_t>());
        }
      }
      // Pairs each destination field with its scenario member, so all four credentials take the
      // same path: read, encrypt, encode. Error texts name the member and not its value.
      for (auto [field, k] : {std::pair{&task->src_ak, "srcAk"}, {&task->src_sk, "srcSk"},
                              {&task->dst_ak, "dstAk"}, {&task->dst_sk, "dstSk"}}) {
        auto enc = Encrypt(key->get(), Get<std::string>(t, k, ""));
        if (!enc.ok()) throw std::invalid_argument(where + k + ": " + enc.status().message());
        *field = Base64(*enc);
      }
      task->give_slice_names = Get<bool>(t, "giveSliceNames", false);
      task->remove_after_list_calls = Get<int64_t>(t, "removeAfterListCalls", 0);
      task->done_listings = Get<int64_t>(t, "doneListings", 1);
      // A task may start with counts above zero, like one that an earlier agent left half done.
      task->finished = Get<int64_t>(t, "finishedCount", 0);
      task->failed = Get<int64_t>(t, "failedCount", 0);
      if (!t.contains("slices") || !t.at("slices").is_array() || t.at("slices").empty()) {
        throw std::invalid_argument(where + "slices must be a non-empty array");
      }
      int64_t objects = 0;
      for (const auto& s : t.at("slices")) {
        if (!s.is_object()) throw std::invalid_argument(where + "a slice must be an object");
        SliceSpec slice;
        // Taken before the slice is appended, so it is the position that the slice will have; it
        // goes into the path and the generated names.
        const size_t index = task->slices.size();
        // Counts the ways the content was given; more than one would overwrite or extend the text,
        // and none would leave the slice undefined.
        int kinds = 0;
        if (s.contains("lines")) {
          ++kinds;
          for (const auto& l : s.at("lines")) {
            if (!l.is_string()) throw std::invalid_argument(where + "lines must be strings");
            // Each entry gets a line feed, the last one too. Use "text" for a slice whose final
            // line has none.
            slice.content += l.get<std::string>() + "\n";
          }
        }
        if (s.contains("text")) {
          ++kinds;
          slice.content = Get<std::string>(s, "text", "");
        }
        if (s.contains("generate")) {
          ++kinds;
          slice.content = Generate(s.at("generate"), index);
        }
        if (kinds != 1) {
          throw std::invalid_argument(where + "a slice needs exactly one of lines, text, generate");
        }
        for (auto it = s.begin(); it != s.end(); ++it) {
          static const std::set<std::string> known = {"lines", "text", "generate",
                                                      "failDownloads", "failStatus"};
          if (!known.count(it.key())) throw std::invalid_argument(where + "slice " + it.key());
        }
        slice.fail_downloads = Get<int64_t>(s, "failDownloads", 0);
        slice.fail_status = static_cast<int>(Get<int64_t>(s, "failStatus", 503));
        CountObjects(slice.content, &slice.objects, &slice.bytes);
        objects += slice.objects;
        task->total_bytes += slice.bytes;
        // The path has no version in it. That is carried in the query, so every version of an
        // address leads to the same entry in by_path_.
        slice.path = "/" + Sanitize(task->id) + "-" + std::to_string(index) + ".list";
        if (cp->by_path_.count(slice.path)) {
          throw std::invalid_argument(where + "its slice path collides with another task's");
        }
        // Stores the task pointer and a slice index instead of a slice pointer, because the vector
        // may move its slices as it grows.
        cp->by_path_[slice.path] = {task.get(), index};
        task->slices.push_back(std::move(slice));
      }
      // Setting totalCount apart from the real number of objects makes a task that finishes early
      // or never reaches its total.
      task->total_count = Get<int64_t>(t, "totalCount", objects);
      // The raw pointer stays valid after the move below, since the task itself stays on the heap
      // and only its owner changes.
      cp->by_id_[task->id] = task.get();
      cp->tasks_.push_back(std::move(task));
    }
  } catch (const std::exception& e) {
    return Status::Error(std::string("scenario: ") + e.what());
  }
  return cp;
}

// The first version has no suffix: task "job" gives "job-0.list", then "job-0-v2.list" once a
// fresh address was asked for.
std::string ControlPlane::SliceName(const Task& t, size_t slice, int version) const {
  std::string stem = Sanitize(t.id) + "-" + std::to_string(slice);
  if (version > 1) stem += "-v" + std::to_string(version);
  return stem + ".list";
}

// The version makes each address different while the content stays the same. Slice looks up the
// path alone, so the query must be cut off before it is called.
std::string ControlPlane::SliceUrl(const Task& t, size_t slice, int version) const {
  return slice_base_ + t.slices[slice].path + "?v=" + std::to_string(version);
}

// Decides whether a task appears in answers; it changes nothing, so State can call it freely.
bool ControlPlane::Listable(const Task& t) const {
  if (t.removed) return false;
  // With a limit of 2 the task is listed while list_calls_ is 0 or 1 and is gone once two listings
  // have been answered.
  if (t.remove_after_list_calls > 0 && list_calls_ >= t.remove_after_list_calls) return false;
  return !(t.done && t.done_listed >= t.done_listings);
}

// Builds the item in wire order, so new members must be inserted where the protocol has them. Call
// it only for an item that is really sent: for a done task it uses up one of the allowed listings.
ojson ControlPlane::TaskItem(Task& t) {
  const SliceSpec& s = t.slices[t.slice];
  const ojson& f = t.fixed;
  ojson item;
  item["name"] = t.name;
  item["taskId"] = t.id;
  int status = f["runningStatus"].get<int>();
  // Once done, the status follows from the failed count, and a runningStatus from the scenario or
  // a patch no longer shows.
  if (t.done) status = t.failed > 0 ? kRunningStatusDoneWithFailed : kRunningStatusDone;
  item["runningStatus"] = status;
  item["migrationDone"] = t.done ? 1 : f["migrationDone"].get<int>();
  item["strategy"] = f["strategy"];
  item["SrcAkEncrypt"] = t.src_ak;
  item["SrcSkEncrypt"] = t.src_sk;
  for (const char* k : {"srcProvider", "srcBucket", "srcPrefix", "srcEndpoint", "srcRegion",
                        "urlList"}) {
    item[k] = f[k];
  }
  item["DstAkEncrypt"] = t.dst_ak;
  item["DstSkEncrypt"] = t.dst_sk;
  for (const char* k : {"dstBucket", "dstPrefix", "dstEndpoint", "dstRegion", "dstAcl",
                        "dstStorageClass", "dstBucketStorageClass"}) {
    item[k] = f[k];
  }
  item["totalCount"] = t.total_count;
  item["totalBytes"] = t.total_bytes;
  item["finishedCount"] = t.finished;
  item["failedCount"] = t.failed;
  // Name, address, index and offset all describe the current slice, so an agent that registers
  // again resumes where the last accepted report left off.
  item["listFileSliceUrl"] = SliceUrl(t, t.slice, s.version);
  item["listFileSliceName"] = t.give_slice_names ? SliceName(t, t.slice, s.version) : "";
  item["listFileSliceIndex"] = t.slice;
  item["offset"] = t.offset;
  item["dispatchDone"] = t.done;
  item["dailyStartTime"] = f["dailyStartTime"];
  item["dailyEndTime"] = f["dailyEndTime"];
  // Listable compares this with done_listings; with the default of 1, the task drops out after one
  // item showing it as done.
  if (t.done) ++t.done_listed;
  return item;
}

// Expects mu_ to be held. The cap keeps a misbehaving agent from filling the list; the first
// entries are kept and later ones dropped.
void ControlPlane::Problem(const std::string& text) {
  if (problems_.size() < 1000) problems_.push_back(text);
}

// The entry for callers outside the class. Code that already holds the mutex calls Problem
// directly.
void ControlPlane::NoteProblem(const std::string& text) {
  MutexLock lock(mu_);
  Problem(text);
}

void ControlPlane::Record(Call call, const json& request, const Answer& answer, bool injected,
                          const std::string& token) {
  json rec;
  // Counts on when old records are trimmed, so gaps at the start of the log show that some were
  // dropped.
  rec["seq"] = ++seq_;
  rec["timeMs"] = NowMillis();
  rec["call"] = CallName(call);
  rec["httpStatus"] = answer.http_status;
  rec["injected"] = injected;
  rec["token"] = token;
  rec["request"] = request;
  // The last argument turns exceptions off, so an injected HTML body comes back as discarded and
  // is logged as plain text.
  json body = json::parse(answer.body, nullptr, false);
  rec["answer"] = body.is_discarded() ? json(answer.body) : body;
  if (body.is_object() && body.contains("statusCode")) rec["statusCode"] = body["statusCode"];
  // Drops the oldest 1000 at once, so the costly removal from the front happens once in a thousand
  // calls and not on each one.
  if (log_.size() >= 200000) log_.erase(log_.begin(), log_.begin() + 1000);
  log_.push_back(std::move(rec));
}

// Logs a request that was turned away without reaching Handle. It shares the numbering with normal
// calls and counts under "refused".
void ControlPlane::RecordRefused(const std::string& what, int http_status,
                                 const std::string& message) {
  MutexLock lock(mu_);
  json rec;
  rec["seq"] = ++seq_;
  rec["timeMs"] = NowMillis();
  rec["call"] = what;
  rec["httpStatus"] = http_status;
  rec["refused"] = message;
  ++call_counts_["refused"];
  log_.push_back(std::move(rec));
}

// Holds the mutex for the whole call, so agents are served one at a time and the log order is the
// order in which state changed.
Answer ControlPlane::Handle(Call call, const std::string& body, const std::string& token) {
  MutexLock lock(mu_);
  ++call_counts_[CallName(call)];
  json logged_request;
  ojson req;
  if (call != Call::kList) {
    // Parsed twice on purpose: the ordered form keeps the member order that CheckMembers inspects,
    // and the plain form goes into the log. Neither parse throws.
    req = ojson::parse(body, nullptr, false);
    logged_request = json::parse(body, nullptr, false);
    if (logged_request.is_discarded()) logged_request = body;
  } else {
    // A list call has no body to log, so the token stands in as its request.
    logged_request = json{{"agentToken", token}};
  }
  // Rules come before the JSON check and before any handler, so an injected answer leaves tasks
  // and tokens as they were, as if the service had failed before doing the work.
  for (Rule& r : rules_) {
    if (r.call != "any" && r.call != CallName(call)) continue;
    ++r.seen;
    // Still within the skipped calls, or used up: the next rule gets its turn. The first rule that
    // fires ends the call.
    if (r.seen <= r.skip || r.fired >= r.times) continue;
    ++r.fired;
    Answer a;
    if (r.has_body) {
      // A body goes out as it is, marked as HTML, like an error page from a proxy; without an
      // httpStatus it is sent with 200.
      a = Answer{r.http_status != 0 ? r.http_status : 200, r.body, "text/html; charset=utf-8"};
    } else if (r.http_status != 0) {
      a = ErrorAnswer(r.http_status, "InjectedError", r.message);
    } else {
      ojson o;
      o["message"] = r.message;
      o["statusCode"] = r.status_code;
      // An empty result and a zero count keep the injected refusal in the same shape as a real
      // list answer.
      o["result"] = ojson::array();
      o["totalCount"] = 0;
      a = JsonAnswer(200, o);
    }
    Record(call, logged_request, a, true, token);
    return a;
  }
  if (call != Call::kList && req.is_discarded()) {
    Answer a = ErrorAnswer(400, "MalformedJSON", "the request body is not JSON");
    Record(call, logged_request, a, false, token);
    return a;
  }
  Answer a;
  // Update and quit carry their token in the body, so it is read from there for the log once the
  // handler has run.
  std::string used_token = token;
  switch (call) {
    case Call::kInit: a = InitLocked(req); break;
    case Call::kList: a = ListLocked(token); break;
    case Call::kUpdate:
      a = UpdateLocked(req);
      if (req.is_object() && req.contains("agentToken") && req["agentToken"].is_string()) {
        used_token = req["agentToken"].get<std::string>();
      }
      break;
    case Call::kQuit:
      a = QuitLocked(req);
      if (req.is_object() && req.contains("agentToken") && req["agentToken"].is_string()) {
        used_token = req["agentToken"].get<std::string>();
      }
      break;
  }
  Record(call, logged_request, a, false, used_token);
  return a;
}

// Finds a usable token and counts the call, or returns null when the caller must answer that the
// token expired. Unknown, quit and expired tokens all look the same to the agent.
ControlPlane::Token* ControlPlane::UseToken(const std::string& token) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return nullptr;
  Token& t = *it->second;
  if (t.quit || t.expired) return nullptr;
  // With tokenExpireAfterCalls at 5, five calls pass and the sixth expires the token. Only as many
  // tokens as tokenExpireTimes expire this way, so an agent that registers again can go on.
  ++t.calls;
  if (token_expire_after_calls_ > 0 && tokens_expired_ < token_expire_times_ &&
      t.calls > token_expire_after_calls_) {
    t.expired = true;
    ++tokens_expired_;
    return nullptr;
  }
  return &t;
}

// Registers an agent: it picks the tasks, lists those that are open, and issues a token only if
// there is at least one.
Answer ControlPlane::InitLocked(const ojson& req) {
  if (Status st = CheckMembers(req, {{"taskIdList", 'a'}}, "initialization body", &problems_);
      !st.ok()) {
    return ErrorAnswer(400, "InvalidArgument", st.message());
  }
  // A set, so an id sent twice lists its task once. An empty list asks for all tasks.
  std::set<std::string> ids;
  for (const auto& id : req["taskIdList"]) {
    if (!id.is_string()) return ErrorAnswer(400, "InvalidArgument", "taskIdList holds a non-string");
    ids.insert(id.get<std::string>());
  }
  auto token = std::make_unique<Token>();
  ojson result = ojson::array();
  for (auto& t : tasks_) {
    if (!ids.empty() && !ids.count(t->id)) continue;
    // Assigned even if not listable now; ListLocked checks again on each call.
    token->tasks.insert(t->id);
    if (Listable(*t)) result.push_back(TaskItem(*t));
  }
  ojson o;
  // The token built so far is dropped here and never stored, so the agent has nothing to use in
  // later calls.
  if (result.empty()) {
    o["message"] = "there is no migration task for this agent";
    o["statusCode"] = kStatusTaskNotExists;
    o["result"] = ojson::array();
    o["totalCount"] = 0;
    o["agentToken"] = "";
    return JsonAnswer(200, o);
  }
  // The counter makes tokens unique within a run and easy to tell apart in the log, as in agt-1-
  // followed by 24 hex digits.
  token->value = "agt-" + std::to_string(++tokens_issued_) + "-" + RandomHex(12);
  o["message"] = "ok";
  o["statusCode"] = kStatusOk;
  o["totalCount"] = result.size();
  o["result"] = std::move(result);
  o["agentToken"] = token->value;
  // "result" before "totalCount", as the protocol writes them.
  ojson ordered;
  for (const char* k : {"message", "statusCode", "result", "totalCount", "agentToken"}) {
    ordered[k] = o[k];
  }
  std::string value = token->value;
  // From here on, list, update and quit accept the token.
  tokens_[value] = std::move(token);
  return JsonAnswer(200, ordered);
}

// Lists the open tasks assigned to the token. A listing with an empty result still adds to
// list_calls_, but a call with a bad token does not, and neither does a registration.
Answer ControlPlane::ListLocked(const std::string& token) {
  Token* tk = UseToken(token);
  ojson o;
  if (tk == nullptr) {
    o["message"] = "the agent token has expired or is unknown";
    o["statusCode"] = kStatusTokenExpire;
    o["result"] = ojson::array();
    o["totalCount"] = 0;
    return JsonAnswer(200, o);
  }
  ojson result = ojson::array();
  for (auto& t : tasks_) {
    if (tk->tasks.count(t->id) && Listable(*t)) result.push_back(TaskItem(*t));
  }
  ++list_calls_;  // a task removed after N listings is in the first N
  if (result.empty()) {
    o["message"] = "there is no migration task for this agent";
    o["statusCode"] = kStatusTaskNotExists;
    o["result"] = ojson::array();
    o["totalCount"] = 0;
    return JsonAnswer(200, o);
  }
  o["message"] = "ok";
  o["statusCode"] = kStatusOk;
  o["totalCount"] = result.size();
  ojson ordered;
  ordered["message"] = o["message"];
  ordered["statusCode"] = o["statusCode"];
  ordered["result"] = std::move(result);
  ordered["totalCount"] = o["totalCount"];
  return JsonAnswer(200, ordered);
}

// Takes progress reports and hands out the next slice addresses. The whole body is checked before
// the first task changes, so a malformed item late in the list does not leave earlier ones
// applied.
Answer ControlPlane::UpdateLocked(const ojson& req) {
  if (Status st = CheckMembers(req, {{"taskUpdateInfo", 'a'}, {"agentToken", 's'}},
                               "update body", &problems_);
      !st.ok()) {
    return ErrorAnswer(400, "InvalidArgument", st.message());
  }
  for (const auto& item : req["taskUpdateInfo"]) {
    Status st = CheckMembers(item,
                             {{"name", 's'},
                              {"taskId", 's'},
                              {"finishedCount", 'i'},
                              {"failedCount", 'i'},
                              {"totalBytes", 'i'},
                              {"offset", 'i'},
                              {"sliceDispatchDone", 'b'},
                              {"dispatchDone", 'b'},
                              {"needUpdateListUrl", 'b'},
                              {"failedTasks", 'a'}},
                             "update item", &problems_);
    if (!st.ok()) return ErrorAnswer(400, "InvalidArgument", st.message());
    for (const auto& f : item["failedTasks"]) {
      st = CheckMembers(f, {{"objectName", 's'}, {"size", 'i'}, {"errInfo", 's'}},
                        "failed task", &problems_);
      if (!st.ok()) return ErrorAnswer(400, "InvalidArgument", st.message());
    }
  }
  // Comes after the checks, so a malformed report does not use up one of the calls a token may
  // make.
  Token* tk = UseToken(req["agentToken"].get<std::string>());
  ojson o;
  if (tk == nullptr) {
    o["message"] = "the agent token has expired or is unknown";
    o["statusCode"] = kStatusTokenExpire;
    o["result"] = ojson::array();
    o["totalCount"] = 0;
    return JsonAnswer(200, o);
  }
  ojson result = ojson::array();
  for (const auto& item : req["taskUpdateInfo"]) {
    const std::string id = item["taskId"].get<std::string>();
    ojson r;
    r["name"] = item["name"];
    r["taskId"] = id;
    auto it = by_id_.find(id);
    Task* t = it == by_id_.end() ? nullptr : it->second;
    // Covers an unknown id, a task assigned to another token, and both kinds of removal. The agent
    // gets a refusal for this item alone, while the rest of the report is handled normally.
    if (t == nullptr || !tk->tasks.count(id) || t->removed ||
        (t->remove_after_list_calls > 0 && list_calls_ >= t->remove_after_list_calls)) {
      r["dispatchDone"] = false;
      r["nextSliceFileName"] = "";
      r["nextSliceFileUrl"] = "";
      r["nextUrlValid"] = false;
      r["statusCode"] = kStatusTaskNotExists;
      // Failures for a known task are kept even when the item is refused, so State still shows
      // everything that was reported.
      if (t != nullptr) {
        ++t->updates;
        // Writing the entry out and parsing it again converts it from the ordered JSON type to the
        // plain one that is stored.
        for (const auto& f : item["failedTasks"]) t->failed_tasks.push_back(json::parse(f.dump()));
      }
      result.push_back(std::move(r));
      continue;
    }
    ++t->updates;
    const int64_t finished = item["finishedCount"].get<int64_t>();
    const int64_t failed = item["failedCount"].get<int64_t>();
    // Counts are cumulative and should never fall. A drop is noted as a problem, and the reported
    // values are still taken over below.
    if (finished < t->finished || failed < t->failed) {
      Problem("task " + id + ": counts went back from " + std::to_string(t->finished) + "/" +
              std::to_string(t->failed) + " to " + std::to_string(finished) + "/" +
              std::to_string(failed));
    }
    t->finished = finished;
    t->failed = failed;
    t->bytes_reported = item["totalBytes"].get<int64_t>();
    t->agent_dispatch_done = item["dispatchDone"].get<bool>();
    for (const auto& f : item["failedTasks"]) t->failed_tasks.push_back(json::parse(f.dump()));
    const bool slice_done = item["sliceDispatchDone"].get<bool>();
    // After the next slice was answered, reports speak of the old slice until
    // the agent installed the new one (its slice flag is then cleared).
    if (t->awaiting_install && !slice_done) t->awaiting_install = false;
    // While the agent has not switched, its offset belongs to the old slice; storing it would make
    // the new slice resume at a wrong place.
    if (!t->awaiting_install) {
      const int64_t offset = item["offset"].get<int64_t>();
      // An offset equal to the size is allowed: it means that the whole slice was read.
      if (offset < 0 || offset > static_cast<int64_t>(t->slices[t->slice].content.size())) {
        Problem("task " + id + ": offset " + std::to_string(offset) + " outside slice " +
                std::to_string(t->slice));
      }
      t->offset = offset;
    }
    // Done when every object is counted; a task listing no object is done
    // when its last slice is.
    const bool last_slice_done = slice_done && t->slice + 1 == t->slices.size();
    // Failed objects count as handled: 7 finished and 3 failed complete a total of 10. Nothing in
    // the update path clears done again.
    if (t->total_count > 0 ? finished + failed >= t->total_count : last_slice_done) {
      t->done = true;
    }
    r["dispatchDone"] = t->done;
    bool valid = false;
    if (item["needUpdateListUrl"].get<bool>() && !t->done) {
      if (slice_done) {
        // Moves on only once for each finished slice. If the answer was lost and the agent asks
        // again, awaiting_install is still set and it gets the same next slice, not the one after.
        if (!t->awaiting_install && t->slice + 1 < t->slices.size()) {
          ++t->slice;
          t->offset = 0;
          t->awaiting_install = true;
        }
        // Stays false when the last slice is finished, since there is no further address to give.
        valid = t->awaiting_install;
      } else {
        // The slice is still being worked on, so the agent wants a new address for it, as after an
        // expired link. The content and the offset stay.
        ++t->slices[t->slice].version;  // a fresh address for the same slice
        valid = true;
      }
    }
    // Looked up only now because the slice index may have just moved on.
    const SliceSpec& s = t->slices[t->slice];
    r["nextSliceFileName"] = valid ? SliceName(*t, t->slice, s.version) : "";
    r["nextSliceFileUrl"] = valid ? SliceUrl(*t, t->slice, s.version) : "";
    r["nextUrlValid"] = valid;
    r["statusCode"] = kStatusOk;
    result.push_back(std::move(r));
  }
  ojson ordered;
  ordered["message"] = "ok";
  ordered["statusCode"] = kStatusOk;
  ordered["totalCount"] = result.size();
  ojson out;
  out["message"] = ordered["message"];
  out["statusCode"] = ordered["statusCode"];
  out["result"] = std::move(result);
  out["totalCount"] = ordered["totalCount"];
  return JsonAnswer(200, out);
}

// Looks the token up directly instead of through UseToken, so an expired token can still quit and
// the call is not counted. A second quit is answered like an unknown token.
Answer ControlPlane::QuitLocked(const ojson& req) {
  if (Status st = CheckMembers(req, {{"agentToken", 's'}}, "quit body", &problems_); !st.ok()) {
    return ErrorAnswer(400, "InvalidArgument", st.message());
  }
  ojson o;
  auto it = tokens_.find(req["agentToken"].get<std::string>());
  if (it == tokens_.end() || it->second->quit) {
    o["message"] = "the agent token has expired or is unknown";
    o["statusCode"] = kStatusTokenExpire;
    return JsonAnswer(200, o);
  }
  it->second->quit = true;
  o["message"] = "ok";
  o["statusCode"] = kStatusOk;
  return JsonAnswer(200, o);
}

// Gives the list file behind a path, or nothing when no slice has that path, which leaves the
// answer to the caller.
std::optional<Answer> ControlPlane::Slice(const std::string& path) {
  MutexLock lock(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  SliceSpec& s = it->second.first->slices[it->second.second];
  ++s.downloads;
  // With failDownloads at 2, the first two requests get failStatus and the third gets the content.
  // The count belongs to the slice and does not start over with a new version.
  if (s.failed_downloads < s.fail_downloads) {
    ++s.failed_downloads;
    return Answer{s.fail_status, "<html><body>slice temporarily unavailable</body></html>",
                  "text/html"};
  }
  return Answer{200, s.content, "text/plain"};
}

// A snapshot for test scripts, taken under the mutex so that all figures belong to the same
// moment. It does not count as a listing.
json ControlPlane::State() {
  MutexLock lock(mu_);
  json tasks = json::array();
  bool all_done = true;
  int64_t objects_total = 0, bytes_total = 0, finished = 0, failed = 0, bytes_reported = 0;
  for (auto& t : tasks_) {
    json downloads = json::array();
    for (const auto& s : t->slices) {
      downloads.push_back({{"objects", s.objects},
                           {"bytes", s.bytes},
                           {"size", s.content.size()},
                           {"downloads", s.downloads},
                           {"failedDownloads", s.failed_downloads},
                           {"version", s.version}});
    }
    // Uses the same two conditions as UpdateLocked, so a task shows as removed exactly when its
    // reports are refused for that reason.
    const bool removed =
        t->removed || (t->remove_after_list_calls > 0 && list_calls_ >= t->remove_after_list_calls);
    // A removed task can never finish, so it does not hold back allDone. With no tasks at all
    // allDone is true.
    if (!removed && !t->done) all_done = false;
    // The totals include removed tasks, so finished and failed may stay below objects even when
    // allDone is true.
    objects_total += t->total_count;
    bytes_total += t->total_bytes;
    finished += t->finished;
    failed += t->failed;
    bytes_reported += t->bytes_reported;
    tasks.push_back({{"taskId", t->id},
                     {"name", t->name},
                     {"slice", t->slice},
                     {"sliceCount", t->slices.size()},
                     {"slices", downloads},
                     {"offset", t->offset},
                     {"awaitingInstall", t->awaiting_install},
                     {"finishedCount", t->finished},
                     {"failedCount", t->failed},
                     {"totalCount", t->total_count},
                     {"totalBytes", t->total_bytes},
                     {"bytesReported", t->bytes_reported},
                     {"agentDispatchDone", t->agent_dispatch_done},
                     {"done", t->done},
                     {"removed", removed},
                     {"listed", Listable(*t)},
                     {"updates", t->updates},
                     {"failedTasks", t->failed_tasks}});
  }
  json tokens = json::array();
  for (const auto& [v, t] : tokens_) {
    tokens.push_back({{"token", v}, {"calls", t->calls}, {"expired", t->expired}, {"quit", t->quit}});
  }
  return json{{"tasks", tasks},
              {"tokens", tokens},
              {"calls", call_counts_},
              {"allDone", all_done},
              {"totals",
               {{"objects", objects_total},
                {"bytes", bytes_total},
                {"finished", finished},
                {"failed", failed},
                {"bytesReported", bytes_reported}}},
              {"problems", problems_}};
}

// Returns the kept records, oldest first. The filter takes the names from CallName or whatever
// name RecordRefused was given; an empty one returns all.
json ControlPlane::Calls(const std::string& only_call) {
  MutexLock lock(mu_);
  json out = json::array();
  for (const auto& rec : log_) {
    if (only_call.empty() || rec.value("call", "") == only_call) out.push_back(rec);
  }
  return out;
}

// Changes a running task from outside, limited to removal, the daily time window and the running
// status. Progress cannot be patched, because it follows from the reports.
Status ControlPlane::PatchTask(const std::string& task_id, const json& patch) {
  MutexLock lock(mu_);
  auto it = by_id_.find(task_id);
  if (it == by_id_.end()) return Status::Error("no task " + task_id);
  if (!patch.is_object()) return Status::Error("the patch must be a JSON object");
  Task& t = *it->second;
  for (auto p = patch.begin(); p != patch.end(); ++p) {
    if (p.key() == "remove") {
      if (!p->is_boolean()) return Status::Error("remove must be a boolean");
      // False brings a task back that was removed by a patch, but not one whose listing limit has
      // passed.
      t.removed = p->get<bool>();
    } else if (p.key() == "dailyStartTime" || p.key() == "dailyEndTime" ||
               p.key() == "runningStatus") {
      if (!p->is_number_integer()) return Status::Error(p.key() + " must be an integer");
      // The agent sees the new value in the next item that TaskItem builds for it.
      t.fixed[p.key()] = p->get<int64_t>();
    } else {
      return Status::Error("cannot patch " + p.key());
    }
  }
  return Status::OK();
}

// New rules go behind the existing ones, so an older rule that still matches answers first. Each
// starts with its own counters at zero, and skip counts from now on.
Status ControlPlane::AddInjections(const json& rules) {
  MutexLock lock(mu_);
  try {
    if (!rules.is_array()) return Status::Error("the rules must be a JSON array");
    for (const auto& r : rules) rules_.push_back(ParseRule(r));
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  return Status::OK();
}

// Ends all current tokens at once, so each agent has to register again. It leaves tokens_expired_
// alone, so the expiries planned in the scenario still take place.
void ControlPlane::ExpireTokens() {
  MutexLock lock(mu_);
  for (auto& [v, t] : tokens_) t->expired = true;
}

}  // namespace fl::cpsim
