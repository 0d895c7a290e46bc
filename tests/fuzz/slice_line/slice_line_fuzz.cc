// Fuzz target for slice-line parsing (libFuzzer entry point; the replay
// driver links the same function for builds without libFuzzer).
//
// Every line of the input (split at line feeds) is parsed as a slice line
// and its object field turned into an object name both as a plain object
// list and as a URL list. The target aborts when
//   - a parsed size is negative;
//   - a parsed field is not a part of the line it came from;
//   - a URL-list object that is not an error transfer has an empty name, or
//     an error transfer has a name;
//   - query escaping does not round-trip through query unescaping.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/slice_line.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "FAULT: %s\n", what);
  std::abort();
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void OneLine(std::string_view line) {
  std::optional<fl::agent::SliceLine> l = fl::agent::ParseSliceLine(line);
  if (l) {
    if (l->size < 0) Fault("negative size");
    if (!Inside(l->object, line) || !Inside(l->storage_class, line)) Fault("field outside line");
    for (bool url : {false, true}) {
      fl::agent::ObjectOfLine o = fl::agent::ObjectNameOfField(l->object, url);
      if (url && !o.err_task && o.name.empty()) Fault("URL object without a name");
      if (o.err_task && !o.name.empty()) Fault("error transfer with a name");
    }
  }
  std::string escaped = fl::agent::QueryEscape(line);
  fl::Result<std::string> back = fl::agent::QueryUnescape(escaped);
  if (!back.ok() || *back != line) Fault("query escape does not round-trip");
  (void)fl::agent::UrlDecodedPath(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= in.size()) {
    size_t lf = in.find('\n', start);
    size_t end = lf == std::string_view::npos ? in.size() : lf;
    OneLine(in.substr(start, end - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return 0;
}
