#include "utils/uuid.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace fl {

namespace {

// Random bytes drawn from OpenSSL in blocks, one block per thread: a call to
// RAND_bytes costs far more than its 16 bytes (locks, parameter look-ups), and
// transfer ids are made by the million. The block is dropped in a forked child
// so that parent and child never hand out the same bytes.
bool DrawRandom(uint8_t* out, size_t n) {
  constexpr size_t kBlock = 4096;
  thread_local std::array<uint8_t, kBlock> block;
  thread_local size_t used = kBlock;
  thread_local pid_t owner = 0;
  const pid_t pid = getpid();
  if (owner != pid) {
    owner = pid;
    used = kBlock;
  }
  if (kBlock - used < n) {
    if (RAND_bytes(block.data(), static_cast<int>(kBlock)) != 1) return false;
    used = 0;
  }
  std::memcpy(out, block.data() + used, n);
  // Each byte is handed out once.
  std::memset(block.data() + used, 0, n);
  used += n;
  return true;
}

}  // namespace

std::string NewUuidV4() {
  std::array<uint8_t, 16> b{};
  if (!DrawRandom(b.data(), b.size())) {
    // The OpenSSL generator only fails when it cannot be seeded; the
    // kernel's random device is then the best source left.
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace fl
