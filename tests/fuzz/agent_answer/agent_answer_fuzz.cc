// Fuzz target for the control-plane answer decoders (libFuzzer entry point;
// the replay driver links the same function for builds without libFuzzer).
//
// The input is decoded as each of the three answers. The target aborts when
//   - a decoder accepts more "result" items than kMaxAnswerItems;
//   - a decoder accepts a document that is not a JSON object;
//   - Base64 decoding of the input succeeds with a length that does not
//     match the text, or encoding any input does not decode back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/agent_client.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "FAULT: %s\n", what);
  std::abort();
}

bool LooksLikeObject(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && s[i] == '{';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto init = fl::agent::DecodeAgentInitResBody(in);
  if (init.ok() && (init->Result.size() > fl::agent::kMaxAnswerItems || !LooksLikeObject(in))) {
    Fault("initialization answer accepted beyond its bounds");
  }
  auto list = fl::agent::DecodeAgentListTaskResBody(in);
  if (list.ok() && (list->Result.size() > fl::agent::kMaxAnswerItems || !LooksLikeObject(in))) {
    Fault("list answer accepted beyond its bounds");
  }
  auto update = fl::agent::DecodeAgentUpdateResBody(in);
  if (update.ok() &&
      (update->Result.size() > fl::agent::kMaxAnswerItems || !LooksLikeObject(in))) {
    Fault("update answer accepted beyond its bounds");
  }
  fl::Result<std::string> bytes = fl::agent::Base64Decode(in);
  // Unused low bits of the last group are accepted (as the control plane's
  // encoder may leave them), so the encoding need not be canonical; the
  // decoded length must match the text's.
  if (bytes.ok() && (bytes->size() + 2) / 3 * 4 != in.size()) Fault("base64 length mismatch");
  fl::Result<std::string> back = fl::agent::Base64Decode(fl::agent::Base64Encode(in));
  if (!back.ok() || *back != in) Fault("base64 does not round-trip");
  return 0;
}
