// SliceNameIndex: the destination names given so far by the lines of one
// URL-list slice, so that a later line naming the same destination object
// with another URL is refused instead of overwriting the earlier line's
// copy.
//
// A URL's destination name is the last element of its path, so
// ".../a/same" and ".../b/same" both land on "same". The index keeps, per
// name, a 64-bit hash of the name, a 64-bit hash of the URL and the byte
// offset at which the naming line starts (24 bytes a slot) in an
// open-addressing table of at most 2^20 slots filled to at most 3/4: 32 to
// 64 bytes per distinct name, 24 MiB at most. Once kMaxNames names are
// held, further names are not recorded (lines are still checked against
// the recorded ones); `full()` says so.
//
// Hashes only point at a candidate: the caller confirms a clash by reading
// the earlier line again (its offset is kept), so two names that share a
// hash never refuse a line. A URL hash that matches while the URLs differ
// (a chance of 2^-64 per pair) lets the later line through as a repeat of
// the same URL.
//
// Not thread-safe: its owner's lock guards it (the migration task's buffer
// lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fl::agent {

class SliceNameIndex {
 public:
  // Most names recorded per slice: 3/4 of 2^20 slots.
  static constexpr size_t kMaxNames = size_t{3} << 18;

  enum class Verdict {
    kNew,      // no earlier line gave this name (recorded unless full)
    kSameUrl,  // an earlier line gave this name to the same URL
    kTaken,    // an earlier line, starting at `earlier_line`, gave a name
               // of the same hash to another URL: confirm by reading it
  };
  struct Outcome {
    Verdict verdict = Verdict::kNew;
    int64_t earlier_line = -1;
  };

  // Looks `name` up and, when it is new, records it with `url` and the
  // line's start `line_start` (>= 0).
  Outcome Note(std::string_view name, std::string_view url, int64_t line_start);

  // Forgets every name and the position (a new slice).
  void Clear();

  size_t size() const { return size_; }
  bool full() const { return size_ >= kMaxNames; }

  // Byte offset behind the last line noted: lines before it are in the
  // index. Kept by the reader of the slice.
  int64_t noted_to = 0;

 private:
  struct Slot {
    uint64_t name_hash = 0;
    uint64_t url_hash = 0;
    int64_t line_start = -1;  // -1: empty
  };
  void Grow();

  std::vector<Slot> slots_;  // empty or a power of two
  size_t size_ = 0;
};

}  // namespace fl::agent
