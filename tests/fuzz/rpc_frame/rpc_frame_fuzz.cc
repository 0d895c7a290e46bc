// Randomized driver for the RPC frame codec: feeds mutated and random byte
// streams through the frame reader path (length prefix, record decoding,
// header and TaskInfo field reading) and checks that every accepted record
// re-encodes to bytes that decode to the same record.
//
// Usage: fuzz_rpc_frame_driver [--seconds N] [--iterations N] [--seed N]
// Exits non-zero (or aborts under the sanitizers) on the first fault.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/rpc/frame.h"
#include "common/task.h"

namespace {

using fl::common::rpc::Record;
namespace rpc = fl::common::rpc;

long long g_accepted = 0;  // records that decoded, to show the run reaches the readers

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "FAULT: %s; input (%zu bytes):", what, input.size());
  for (size_t i = 0; i < input.size() && i < 256; ++i) {
    std::fprintf(stderr, " %02x", static_cast<unsigned char>(input[i]));
  }
  std::fprintf(stderr, "\n");
  std::exit(1);
}

std::string Frame(const Record& r) {
  std::string out;
  if (!rpc::AppendFrame(r, &out).ok()) std::abort();
  return out;
}

std::vector<std::string> Seeds() {
  fl::common::TaskInfo t;
  t.SrcAkEncrypt = std::string("\x00\x01\xff", 3);
  t.TaskId = "_b_o_1700000000_00000000-0000-4000-8000-000000000000";
  t.ObjectSize = -1;
  t.ErrTask = true;
  Record tasks = Record::array({fl::common::ToJson(t), fl::common::ToJson(t)});
  return {
      Frame(rpc::ToRecord(rpc::CallHeader{"TaskServer.GetTask", 1})) +
          Frame(Record{{"TaskNum", 100}, {"SecurityToken", "tok"}, {"ClientIP", "1.2.3.4"}}),
      Frame(rpc::ToRecord(rpc::ReplyHeader{"TaskServer.GetTask", 1, ""})) +
          Frame(Record{{"Tasks", tasks}, {"Code", 0}}),
      Frame(rpc::ToRecord(rpc::CallHeader{"TaskServer.NotifyTask", 2})) +
          Frame(Record{{"TaskType", 0},
                       {"TaskId", "x"},
                       {"RetCode", -1},
                       {"ErrInfo", "boom"},
                       {"ClientIP", "ip"},
                       {"SecurityToken", "tok"}}),
      Frame(rpc::ToRecord(rpc::ReplyHeader{"TaskServer.RenewTask", 3, "invalid token"})) +
          Frame(Record::object()),
      Frame(Record{{"f", 1.5}, {"n", nullptr}, {"b", false}, {"neg", -70000}}),
  };
}

// Reads frames from `in` the way a connection does and exercises every
// record reader on what decodes.
void RunStream(const std::string& in) {
  std::string_view rest(in);
  while (rest.size() >= rpc::kFrameHeaderSize) {
    auto len = rpc::DecodeFrameLength(reinterpret_cast<const unsigned char*>(rest.data()));
    if (!len.ok()) return;
    rest.remove_prefix(rpc::kFrameHeaderSize);
    if (rest.size() < *len) return;
    const std::string_view payload = rest.substr(0, *len);
    rest.remove_prefix(*len);
    auto rec = rpc::DecodeRecord(payload);
    if (!rec.ok()) continue;
    ++g_accepted;
    if (!rec->is_object()) Fail("decoded record is not a map", in);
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
      (void)value;
      (void)rpc::ReadField(*rec, key, &s);
      (void)rpc::ReadField(*rec, key, &i);
      (void)rpc::ReadField(*rec, key, &i32);
      (void)rpc::ReadField(*rec, key, &u);
      (void)rpc::ReadField(*rec, key, &b);
    }
    // Round trip: what was accepted encodes again (CBOR may shrink) and
    // that encoding is stable.
    std::string once;
    if (!rpc::AppendFrame(*rec, &once).ok()) {
      if (payload.size() < rpc::kMaxFrameSize / 2) Fail("accepted record does not re-encode", in);
      continue;
    }
    auto again = rpc::DecodeRecord(std::string_view(once).substr(rpc::kFrameHeaderSize));
    if (!again.ok()) Fail("re-encoded record does not decode", in);
    std::string twice;
    if (!rpc::AppendFrame(*again, &twice).ok() || twice != once) {
      Fail("encoding is not stable", in);
    }
  }
}

std::string Mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < steps; ++k) {
    switch (rng() % 9) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set an interesting byte
        if (!s.empty()) {
          static const unsigned char kBytes[] = {0x00, 0x17, 0x18, 0x1b, 0x1f, 0x5f, 0x7f, 0x80,
                                                 0x9f, 0xa0, 0xbf, 0xc0, 0xf9, 0xfb, 0xff};
          s[pick(s.size())] = static_cast<char>(kBytes[rng() % sizeof(kBytes)]);
        }
        break;
      case 2:  // insert random bytes
        s.insert(pick(s.size() + 1), std::string(1 + rng() % 8, static_cast<char>(rng())));
        break;
      case 3:  // erase a range
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.erase(at, 1 + rng() % 16);
        }
        break;
      case 4:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 5: {  // splice another seed
        const std::string& o = seeds[pick(seeds.size())];
        s.insert(pick(s.size() + 1), o.substr(pick(o.size())));
        break;
      }
      case 6: {  // deep nesting inside a map
        std::string bomb = "\xa1\x61x";
        bomb.append(1 + rng() % 5000, static_cast<char>(rng() % 2 ? 0x81 : 0x9f));
        const uint32_t n = static_cast<uint32_t>(bomb.size());
        const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
        s = std::string(prefix, 4) + bomb + s;
        break;
      }
      case 7:  // rewrite a length prefix
        if (s.size() >= 4) {
          const uint32_t n = static_cast<uint32_t>(rng() % (s.size() + 16));
          s[0] = static_cast<char>(n >> 24);
          s[1] = static_cast<char>(n >> 16);
          s[2] = static_cast<char>(n >> 8);
          s[3] = static_cast<char>(n);
        }
        break;
      default: {  // duplicate a range
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, 1 + rng() % 32));
        }
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  long long iterations = -1;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (seconds <= 0 && iterations < 0) iterations = 100000;
  const std::vector<std::string> seeds = Seeds();
  for (const auto& s : seeds) RunStream(s);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  long long n = 0;
  for (;; ++n) {
    if (iterations >= 0 && n >= iterations) break;
    if (seconds > 0 && (n & 255) == 0 && std::chrono::steady_clock::now() >= end) break;
    std::string input;
    if (rng() % 8 == 0) {
      input.resize(rng() % 256);
      for (auto& c : input) c = static_cast<char>(rng());
    } else {
      input = Mutate(seeds[rng() % seeds.size()], rng, seeds);
    }
    RunStream(input);
    // The same bytes as one payload, skipping the prefix check.
    (void)rpc::DecodeRecord(input);
  }
  std::printf("rpc frame fuzz: %lld inputs, %lld records accepted, seed %llu, no faults\n", n,
              g_accepted, static_cast<unsigned long long>(seed));
  return 0;
}
