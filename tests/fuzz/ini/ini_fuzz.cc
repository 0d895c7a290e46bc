// Randomized robustness driver for the INI reader.
//
// Mutates a corpus of valid and invalid configuration texts (byte flips,
// inserted syntax characters and control bytes, deletions, truncations,
// splices, long runs, huge numbers) and feeds each result to the reader for a
// bounded time. A run fails when the reader crashes or trips a sanitizer, when
// a failed read comes back without an error text, when a position error names
// a line or column outside the input, or when reading the same text twice
// gives different results.
//
// Usage: fuzz_ini_driver [--seconds N] [--iterations N] [--seed N]
// On failure the input is written to ./fuzz_ini_failure.conf.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utils/strformat.h"
#include "utils/ini.h"

namespace {

// A record with every field type, shaped like the agent's configuration.
struct Rec {
  std::string s1, s2;
  bool b = false;
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::atomic<int64_t> a64{0};
  std::vector<std::string> list;

  std::string Dump() const {
    std::string d = fl::Sprintf("%q|%q|%t|%d|%d|%d|", s1, s2, b, i32, i64, a64.load());
    for (const auto& e : list) d += fl::Quote(e) + ",";
    return d;
  }
};

fl::IniSchema SchemaFor(Rec* r) {
  fl::IniSchema s;
  s.BindString("Account", "AccessKeyId", &r->s1);
  s.BindString("Log", "LogPath", &r->s2);
  s.BindBool("Agent", "MixWoker", &r->b);
  s.BindInt32("Agent", "DispatchMaxRetryTimes", &r->i32);
  s.BindInt64("Agent", "MaxCpus", &r->i64);
  s.BindInt64("FlowControl", "Qps", &r->a64);
  s.BindStringList("Agent", "MigrationTaskList", &r->list);
  s.AddSection("Server");
  s.AddSection("Worker");
  return s;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds = {
      "[Account]\nAccessKeyId = AK\n[Log]\nLogPath = \"./run/log\" ; c\n",
      "[Agent]\nMixWoker\nMaxCpus = 0x10\nDispatchMaxRetryTimes = -7\n"
      "MigrationTaskList = a\nMigrationTaskList = \"b;c\"\n",
      "[agent]\nmix-woker = YES\nmaxcpus = 010\n[FlowControl]\nQps=9223372036854775807\n",
      "[Log]\nLogPath = one \\\n two \\\n three\n",
      "[Log]\nLogPath = \"esc \\\" \\\\ \\n \\t\" tail # c\n",
      "# only comments\n; here\n\n",
      "[Server \"sub\"]\n",
      "[Log]\nLogPath = \"unterminated\n",
      "Key = before section\n",
      "[Agent]\nDispatchMaxRetryTimes = 2147483648\n",
      "\xef\xbb\xbf[Log]\r\nLogPath = crlf\r\n",
  };
  std::ifstream f(FL_SAMPLE_CONF, std::ios::binary);
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    seeds.push_back(ss.str());
  }
  return seeds;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  std::string Mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus[Pick(corpus.size())];
    int rounds = 1 + static_cast<int>(Pick(8));
    for (int i = 0; i < rounds; ++i) Step(&s, corpus);
    return s;
  }

 private:
  size_t Pick(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  char SyntaxByte() {
    static const char kBytes[] = "[]=\"\\;#\n\r\t -_0xX19aA";
    if (Pick(4) == 0) return static_cast<char>(Pick(256));
    return kBytes[Pick(sizeof kBytes - 1)];
  }
  void Step(std::string* s, const std::vector<std::string>& corpus) {
    size_t pos = Pick(s->size() + 1);
    switch (Pick(10)) {
      case 0:  // flip a byte
        if (!s->empty()) (*s)[Pick(s->size())] ^= static_cast<char>(1 + Pick(255));
        break;
      case 1:  // insert syntax or random bytes
        s->insert(pos, 1 + Pick(4), SyntaxByte());
        break;
      case 2:  // delete a range
        s->erase(pos, Pick(32));
        break;
      case 3:  // truncate
        s->resize(pos);
        break;
      case 4: {  // splice another input
        const std::string& o = corpus[Pick(corpus.size())];
        size_t from = Pick(o.size() + 1);
        s->insert(pos, o.substr(from, Pick(200)));
        break;
      }
      case 5: {  // a long run, occasionally megabytes
        size_t n = Pick(20) == 0 ? (1u << 20) + Pick(1u << 20) : Pick(5000);
        s->insert(pos, n, Pick(2) ? 'x' : SyntaxByte());
        break;
      }
      case 6: {  // numbers at the edges of the integer types
        static const char* kNums[] = {"2147483647",
                                      "2147483648",
                                      "-2147483649",
                                      "9223372036854775807",
                                      "9223372036854775808",
                                      "-9223372036854775808",
                                      "0x",
                                      "0xFFFFFFFFFFFFFFFFF",
                                      "00000000000000000000000000001",
                                      "+",
                                      "-"};
        s->insert(pos, kNums[Pick(sizeof kNums / sizeof kNums[0])]);
        break;
      }
      case 7: {  // a whole known line
        static const char* kLines[] = {
            "\n[Agent]\n",       "\nMaxCpus\n", "\nMixWoker = on\n",    "\nMigrationTaskList\n",
            "\nLogPath = \"a\\", "\\\n",        "\n[Log \"x\\\"y\"]\n", "\nQps = 0x7f\n"};
        s->insert(pos, kLines[Pick(sizeof kLines / sizeof kLines[0])]);
        break;
      }
      case 8:  // NUL bytes
        s->insert(pos, 1 + Pick(3), '\0');
        break;
      default: {  // duplicate a range
        size_t len = Pick(64);
        s->insert(pos, s->substr(Pick(s->size() + 1), len));
        break;
      }
    }
    if (s->size() > (8u << 20)) s->resize(8u << 20);
  }

  std::mt19937_64 rng_;
};

// Checks the reader's result for `text`; returns a description of a fault or "".
std::string Check(const std::string& text) {
  Rec a, b;
  fl::IniSchema sa = SchemaFor(&a), sb = SchemaFor(&b);
  fl::Status ra = fl::ReadIniText(text, "f.conf", sa);
  fl::Status rb = fl::ReadIniText(text, "f.conf", sb);
  if (!(ra == rb) || a.Dump() != b.Dump()) return "two reads of one text differ";
  if (ra.ok()) return "";
  const std::string& e = ra.ToString();
  if (e.empty()) return "failed read without error text";
  if (e.rfind("f.conf:", 0) == 0) {
    unsigned long line = 0, col = 0;
    if (std::sscanf(e.c_str(), "f.conf:%lu:%lu:", &line, &col) != 2) return "bad position: " + e;
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (line < 1 || line > lines || col < 1) return "position outside the input: " + e;
    // The column lies within the named line (one past its end at most).
    size_t start = 0;
    for (unsigned long l = 1; l < line; ++l) start = text.find('\n', start) + 1;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (col > end - start + 1) return "column past the end of its line: " + e;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  long long iterations = -1;
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--iterations"))
      iterations = std::atoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed"))
      seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::printf("fuzz_ini: seed %llu\n", static_cast<unsigned long long>(seed));
  std::vector<std::string> corpus = Seeds();
  for (const auto& s : corpus) {
    std::string fault = Check(s);
    if (!fault.empty()) {
      std::printf("seed input fault: %s\n", fault.c_str());
      return 1;
    }
  }
  Mutator m(seed);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  long long n = 0, accepted = 0;
  while ((iterations < 0 || n < iterations) && std::chrono::steady_clock::now() < deadline) {
    std::string text = m.Mutate(corpus);
    std::string fault = Check(text);
    ++n;
    if (!fault.empty()) {
      std::ofstream("fuzz_ini_failure.conf", std::ios::binary) << text;
      std::printf("fault after %lld inputs: %s (input in fuzz_ini_failure.conf)\n", n,
                  fault.c_str());
      return 1;
    }
    Rec r;
    fl::IniSchema s = SchemaFor(&r);
    if (fl::ReadIniText(text, "f.conf", s).ok()) {
      ++accepted;
      // Inputs the reader takes feed further mutation, within a bound.
      if (corpus.size() < 2000 && text.size() < 4096) corpus.push_back(text);
    }
  }
  std::printf("fuzz_ini: %lld inputs, %lld accepted, no faults\n", n, accepted);
  return 0;
}
