/*
 * Looks names up by linear probing: a search starts at a position drawn from the name's hash and
 * walks on, wrapping round, until it meets the same hash or a free slot. Note fills that slot, and
 * Grow keeps free slots available, without which the walk would not end.
 */
#include "agent/slice_name_index.h"

#include <functional>
#include <utility>

namespace fl::agent {
namespace {

uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The table's first probe position: the hash's high bits (the low ones of
// some string hashes vary less).
size_t Home(uint64_t hash, size_t mask) {
  return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

constexpr size_t kFirstSlots = 1024;

}  // namespace

SliceNameIndex::Outcome SliceNameIndex::Note(std::string_view name, std::string_view url,
                                             int64_t line_start) {
  const uint64_t nh = Hash(name);
  const uint64_t uh = Hash(url);
  if (slots_.empty()) slots_.resize(kFirstSlots);
  const size_t mask = slots_.size() - 1;
  size_t i = Home(nh, mask);
  for (; slots_[i].line_start >= 0; i = (i + 1) & mask) {
    if (slots_[i].name_hash != nh) continue;
    if (slots_[i].url_hash == uh) return {Verdict::kSameUrl, slots_[i].line_start};
    return {Verdict::kTaken, slots_[i].line_start};
  }
  if (full()) return {};
  slots_[i] = Slot{nh, uh, line_start};
  ++size_;
  // With 1024 slots the 769th name (3076 > 3072) doubles the table. At 2^20 slots full() stops the
  // recording before this test can pass.
  if (size_ * 4 > slots_.size() * 3) Grow();
  return {};
}

void SliceNameIndex::Clear() {
  std::vector<Slot>().swap(slots_);
  size_ = 0;
  noted_to = 0;
}

void SliceNameIndex::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.line_start < 0) continue;
    size_t i = Home(s.name_hash, mask);
    while (slots_[i].line_start >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace fl::agent
