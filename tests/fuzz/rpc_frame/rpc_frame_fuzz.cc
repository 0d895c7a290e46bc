// Fuzz target for the RPC frame and record decoder (libFuzzer entry point;
// the stand-alone replay driver links the same function for builds without
// libFuzzer).
//
// The input is read the way a connection reads it: frames of a 4-byte length
// and a payload, each payload decoded into a record, and every record reader
// (call and reply headers, the transfer record of a hand-out, each typed
// field reader) run on what decodes. The whole input is also decoded as one
// payload. The target aborts when
//   - a record that decoded is not a map of fields;
//   - a payload holding an integer outside the 64-bit range (a CBOR negative
//     integer below -2^63) decodes to an integer (a wrapped value) instead of
//     a number no integer field accepts, or an integer field reader accepts
//     such a value; the range is found by a CBOR walker of this file,
//     independent of the decoder;
//   - an accepted record does not encode again, its encoding does not decode,
//     or encoding is not stable.
// With FL_FUZZ_ALLOW_WIDE_INTEGERS=1 in the environment the range check is
// left out, so that a long run against a decoder with that known fault goes
// on looking for others.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/rpc/frame.h"
#include "common/task.h"

namespace {

namespace rpc = fl::common::rpc;

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "FAULT: %s\n", what);
  std::abort();
}

// Walks one CBOR item and reports whether it (or anything nested in it) is
// an integer below -2^63. Malformed or over-deep input ends the walk with
// false: only payloads the decoder accepted are walked, and for those the
// walk is complete.
class WideIntegerFinder {
 public:
  WideIntegerFinder(const unsigned char* p, size_t n) : p_(p), n_(n) {}

  bool Find() {
    found_ = false;
    Item(0);
    return found_;
  }

 private:
  bool Arg(unsigned ai, uint64_t* v) {
    if (ai < 24) {
      *v = ai;
      return true;
    }
    const size_t len = ai == 24 ? 1 : ai == 25 ? 2 : ai == 26 ? 4 : ai == 27 ? 8 : 0;
    if (len == 0 || n_ - pos_ < len) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < len; ++i) x = (x << 8) | p_[pos_++];
    *v = x;
    return true;
  }

  bool Item(int depth) {
    if (depth > 64 || pos_ >= n_) return false;
    const unsigned ib = p_[pos_++];
    const unsigned mt = ib >> 5, ai = ib & 31;
    uint64_t v = 0;
    switch (mt) {
      case 0:
        return Arg(ai, &v);
      case 1:
        if (!Arg(ai, &v)) return false;
        // The value is -1 - v; below -2^63 when v >= 2^63.
        if (v >> 63) found_ = true;
        return true;
      case 2:
      case 3:
        if (ai == 31) {
          while (pos_ < n_ && p_[pos_] != 0xff) {
            const unsigned cb = p_[pos_++];
            if (!Arg(cb & 31, &v) || v > n_ - pos_) return false;
            pos_ += static_cast<size_t>(v);
          }
          return pos_++ < n_;
        }
        if (!Arg(ai, &v) || v > n_ - pos_) return false;
        pos_ += static_cast<size_t>(v);
        return true;
      case 4:
      case 5: {
        const int per = mt == 5 ? 2 : 1;
        if (ai == 31) {
          while (pos_ < n_ && p_[pos_] != 0xff) {
            for (int k = 0; k < per; ++k) {
              if (!Item(depth + 1)) return false;
            }
          }
          return pos_++ < n_;
        }
        if (!Arg(ai, &v) || v > n_ - pos_) return false;
        for (uint64_t i = 0; i < v; ++i) {
          for (int k = 0; k < per; ++k) {
            if (!Item(depth + 1)) return false;
          }
        }
        return true;
      }
      case 6:
        return Arg(ai, &v) && Item(depth + 1);
      default:
        return ai == 31 || Arg(ai, &v);
    }
  }

  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
  bool found_ = false;
};

// True when some value in `j` is a floating-point number: where the decoder
// puts integers that do not fit 64 bits, so no integer field takes them.
bool HasFloat(const nlohmann::json& j) {
  if (j.is_number_float()) return true;
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (HasFloat(item)) return true;
    }
  }
  return false;
}

void CheckPayload(std::string_view payload) {
  auto rec = rpc::DecodeRecord(payload);
  if (!rec.ok()) return;
  if (!rec->is_object()) Fault("decoded record is not a map");
  static const bool kAllowWide = [] {
    const char* v = std::getenv("FL_FUZZ_ALLOW_WIDE_INTEGERS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (!kAllowWide &&
      WideIntegerFinder(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())
          .Find() &&
      !HasFloat(*rec)) {
    Fault("a record with an integer below -2^63 was accepted (its value wraps)");
  }
  (void)rpc::CallHeaderFromRecord(*rec);
  (void)rpc::ReplyHeaderFromRecord(*rec);
  (void)fl::common::TaskInfoFromJson(*rec);
  auto tasks = rec->find("Tasks");
  if (tasks != rec->end() && tasks->is_array()) {
    for (const auto& item : *tasks) (void)fl::common::TaskInfoFromJson(item);
  }
  std::string s;
  int64_t i;
  int32_t i32;
  uint64_t u;
  bool b;
  for (const auto& [key, value] : rec->items()) {
    (void)rpc::ReadField(*rec, key, &s);
    const bool read_i = rpc::ReadField(*rec, key, &i).ok();
    const bool read_i32 = rpc::ReadField(*rec, key, &i32).ok();
    const bool read_u = rpc::ReadField(*rec, key, &u).ok();
    (void)rpc::ReadField(*rec, key, &b);
    if (value.is_number_float() && value.get<double>() < -9.2e18 &&
        (read_i || read_i32 || read_u)) {
      Fault("an integer field accepted a value below the 64-bit range");
    }
  }
  // Round trip: what was accepted encodes again (CBOR may shrink) and that
  // encoding is stable.
  std::string once;
  if (!rpc::AppendFrame(*rec, &once).ok()) {
    if (payload.size() < rpc::kMaxFrameSize / 2) Fault("accepted record does not re-encode");
    return;
  }
  auto again = rpc::DecodeRecord(std::string_view(once).substr(rpc::kFrameHeaderSize));
  if (!again.ok()) Fault("re-encoded record does not decode");
  std::string twice;
  if (!rpc::AppendFrame(*again, &twice).ok() || twice != once) Fault("encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view rest = in;
  while (rest.size() >= rpc::kFrameHeaderSize) {
    auto len = rpc::DecodeFrameLength(reinterpret_cast<const unsigned char*>(rest.data()));
    if (!len.ok()) break;
    rest.remove_prefix(rpc::kFrameHeaderSize);
    if (rest.size() < *len) break;
    CheckPayload(rest.substr(0, *len));
    rest.remove_prefix(*len);
  }
  // The same bytes as one payload, without the length prefix.
  if (size > 0) CheckPayload(in);
  return 0;
}
