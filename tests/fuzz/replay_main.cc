// Stand-alone driver for the fuzz targets of this directory, for builds
// without libFuzzer (the normal g++ build and its test suite).
//
// It feeds LLVMFuzzerTestOneInput every input of the seed corpus, then a
// fixed number of deterministic mutations of those inputs (bit flips,
// interesting bytes, insertions, deletions, truncations, splices, repeated
// ranges and tokens of the target's libFuzzer dictionary). The mutation
// stream depends only on the seed and the corpus, so a failure reproduces
// with the same command line. A target reports a fault by aborting, as it
// does under libFuzzer; this driver then has written the input that caused it
// to ./fuzz-failure-<seed>-<n>.
//
// Usage: <target>_replay [-mutations=N] [-seed=N] [-dict=FILE] PATH...
// Each PATH is a corpus file or a directory whose files are all read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// Inputs grow by splicing and repetition; beyond this they are cut back so
// one case stays fast.
constexpr size_t kMaxInput = 64 * 1024;

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One token of a libFuzzer dictionary line (`name="value"` or `"value"`,
// with \\, \" and \xNN escapes). Comment and blank lines give nothing.
bool ParseDictLine(std::string_view line, std::string* token) {
  size_t open = line.find('"');
  size_t close = line.rfind('"');
  if (line.empty() || line[0] == '#' || open == std::string_view::npos || close <= open) {
    return false;
  }
  std::string_view body = line.substr(open + 1, close - open - 1);
  token->clear();
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      token->push_back(body[i]);
      continue;
    }
    char e = body[++i];
    if (e == 'x' && i + 2 < body.size()) {
      std::string hex(body.substr(i + 1, 2));
      token->push_back(static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16)));
      i += 2;
    } else {
      token->push_back(e);
    }
  }
  return !token->empty();
}

class Mutator {
 public:
  Mutator(uint64_t seed, const std::vector<std::string>& corpus,
          const std::vector<std::string>& dict)
      : rng_(seed), corpus_(corpus), dict_(dict) {}

  std::string Next() {
    std::string s = corpus_.empty() ? std::string() : corpus_[Pick(corpus_.size())];
    const size_t steps = 1 + Pick(8);
    for (size_t k = 0; k < steps; ++k) Step(&s);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  void Step(std::string* s) {
    const size_t pos = Pick(s->size() + 1);
    switch (Pick(9)) {
      case 0:  // flip one bit
        if (!s->empty()) (*s)[Pick(s->size())] ^= static_cast<char>(1u << Pick(8));
        break;
      case 1: {  // an interesting byte
        static const unsigned char kBytes[] = {0x00, 0x01, 0x0a, 0x0d, 0x17, 0x18, 0x1b,
                                               0x1f, 0x20, 0x22, 0x3b, 0x5c, 0x7f, 0x80,
                                               0x9f, 0xbf, 0xc0, 0xe0, 0xf4, 0xfb, 0xff};
        if (!s->empty()) (*s)[Pick(s->size())] = static_cast<char>(kBytes[Pick(sizeof kBytes)]);
        break;
      }
      case 2:  // insert random bytes
        s->insert(pos, 1 + Pick(8), static_cast<char>(rng_()));
        break;
      case 3:  // erase a range
        s->erase(pos, 1 + Pick(32));
        break;
      case 4:  // truncate
        s->resize(pos);
        break;
      case 5: {  // splice part of another input
        if (corpus_.empty()) break;
        const std::string& o = corpus_[Pick(corpus_.size())];
        const size_t from = Pick(o.size() + 1);
        s->insert(pos, o.substr(from, 1 + Pick(256)));
        break;
      }
      case 6: {  // repeat a range, occasionally many times
        if (s->empty()) break;
        const std::string piece = s->substr(Pick(s->size()), 1 + Pick(16));
        const size_t times = Pick(16) == 0 ? 1 + Pick(2000) : 1 + Pick(4);
        std::string run;
        for (size_t t = 0; t < times && run.size() < kMaxInput; ++t) run += piece;
        s->insert(pos, run);
        break;
      }
      default:  // a dictionary token
        if (!dict_.empty()) s->insert(pos, dict_[Pick(dict_.size())]);
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
  const std::vector<std::string>& dict_;
};

void Run(const std::string& input, uint64_t seed, long long n) {
  // Written before the call: an abort inside the target leaves it behind.
  const std::string name =
      "fuzz-failure-" + std::to_string(seed) + "-" + std::to_string(n);
  {
    std::ofstream(name, std::ios::binary) << input;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  std::remove(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long long mutations = 2000;
  uint64_t seed = 1;
  std::vector<std::string> corpus;
  std::vector<std::string> dict;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("-mutations=", 0) == 0) {
      mutations = std::atoll(argv[i] + 11);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (a.rfind("-dict=", 0) == 0) {
      std::istringstream lines(ReadWhole(argv[i] + 6));
      std::string line, token;
      while (std::getline(lines, line)) {
        if (ParseDictLine(line, &token)) dict.push_back(token);
      }
    } else if (fs::is_directory(a)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(a)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());  // a fixed order keeps runs reproducible
      for (const auto& f : files) corpus.push_back(ReadWhole(f));
    } else if (fs::is_regular_file(a)) {
      corpus.push_back(ReadWhole(a));
    } else {
      std::fprintf(stderr, "no such corpus file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "empty corpus\n");
    return 2;
  }
  long long n = 0;
  for (const auto& input : corpus) Run(input, seed, n++);
  Mutator m(seed, corpus, dict);
  for (long long k = 0; k < mutations; ++k) Run(m.Next(), seed, n++);
  std::printf("%lld inputs (%zu from the corpus, %zu dictionary tokens), seed %llu, no faults\n",
              n, corpus.size(), dict.size(), static_cast<unsigned long long>(seed));
  return 0;
}
