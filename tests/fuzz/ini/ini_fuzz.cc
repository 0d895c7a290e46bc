// Fuzz target for the INI reader (libFuzzer entry point; the stand-alone
// replay driver links the same function for builds without libFuzzer).
//
// Every input is read twice into a record with each field type, shaped like
// the agent's configuration. The target aborts when the reader crashes or
// trips a sanitizer, when a failed read comes back without an error text,
// when a position error names a line or column outside the input, or when
// two reads of the same text differ.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/ini.h"
#include "utils/strformat.h"

namespace {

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

// A description of what is wrong with the reader's answer for `text`, or "".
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string fault = Check(text);
  if (!fault.empty()) {
    std::fprintf(stderr, "FAULT: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
