// Fuzz target for the control-plane answer decoders (libFuzzer entry point;
// the replay driver links the same function for builds without libFuzzer).
//
// The input is decoded as each of the three answers. The target aborts when
//   - a decoder's result (the record, or the error's code and text) differs
//     from that of the reference decoder over an order-keeping JSON map
//     (reference_decoder.h; inputs up to 16 KiB, as its time is quadratic);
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
#include "reference_decoder.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "FAULT: %s\n", what);
  std::abort();
}

// Inputs the quadratic reference decoder is given.
constexpr size_t kReferenceMaxInput = 16 * 1024;

template <typename T>
void SameAsReference(const fl::Result<T>& got, const fl::Result<T>& want, const char* what) {
  if (got.ok() != want.ok()) Fault(what);
  if (got.ok() ? !(*got == *want)
               : (got.status().error_code() != want.status().error_code() ||
                  got.status().message() != want.status().message())) {
    std::fprintf(stderr, "got: %s\nwant: %s\n", got.status().ToString().c_str(),
                 want.status().ToString().c_str());
    Fault(what);
  }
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
  if (in.size() <= kReferenceMaxInput) {
    SameAsReference(init, fl::agent::reference::DecodeAgentInitResBody(in),
                    "initialization answer decoded unlike the reference");
    SameAsReference(list, fl::agent::reference::DecodeAgentListTaskResBody(in),
                    "list answer decoded unlike the reference");
    SameAsReference(update, fl::agent::reference::DecodeAgentUpdateResBody(in),
                    "update answer decoded unlike the reference");
  }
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
