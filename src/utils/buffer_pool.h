// BufferPool: fixed-size memory blocks for part data, reused from part to
// part and bounded in total.
//
// A transfer holds each part whole in memory while it is uploaded. Taking
// that memory fresh for every part costs more than the copy itself (the
// kernel zero-fills every new page on first touch), so parts borrow blocks
// from a pool instead: a block is allocated the first time the pool needs
// one and then handed out again and again, never zero-filled, until the pool
// and every block it gave out are gone.
//
// The pool never holds more than `capacity_bytes` of blocks. At the cap,
// Acquire() waits until a block comes back: the cap is the worker's byte
// budget for part data, and a part that has no memory yet must wait for one
// that finishes, just as it waits for a transfer slot. A waiter is woken by a
// returned block or by Close(); TryAcquire() never waits and fails with
// ErrorCode::kResourceExhausted at the cap, for callers that would rather do
// something else.
//
// Threads: every member function may be called from any thread at once. A
// PooledBuffer belongs to one thread at a time and may be handed to another;
// destroying it (from any thread) gives its block back. Blocks may outlive
// the BufferPool object that gave them out: the pool's state stays alive
// until the last block is returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl {

class BufferPool;

// One block borrowed from a BufferPool; gives it back when destroyed or
// reset. Move-only. The content of a freshly acquired block is whatever the
// previous holder left in it.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept { *this = std::move(other); }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Reset(); }

  // Start of the block; null for an empty PooledBuffer.
  char* data() const { return data_; }
  // The pool's block size (0 for an empty PooledBuffer).
  size_t size() const { return size_; }
  std::span<char> span() const { return {data_, size_}; }
  explicit operator bool() const { return data_ != nullptr; }

  // Gives the block back now; the object becomes empty.
  void Reset();

 private:
  friend class BufferPool;
  struct State;
  PooledBuffer(std::shared_ptr<State> pool, char* data, size_t size)
      : pool_(std::move(pool)), data_(data), size_(size) {}

  std::shared_ptr<State> pool_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

class BufferPool {
 public:
  // A pool of blocks of `block_size` bytes holding at most `capacity_bytes`
  // of them (rounded down to whole blocks). Fails with kInvalidArgument when
  // the block size is 0 or the capacity is below one block.
  static Result<std::unique_ptr<BufferPool>> Create(size_t block_size, uint64_t capacity_bytes);

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Closes the pool (waiters fail); blocks still out stay valid until they
  // are returned, and are freed then.
  ~BufferPool();

  // A block: a free one, else a new one while the cap allows, else waits
  // until a block is returned. Fails with kShutdown once the pool is closed
  // (also for callers already waiting), and with kResourceExhausted when
  // blocks cannot be allocated at all.
  Result<PooledBuffer> Acquire();
  // As Acquire, but never waits: fails with kResourceExhausted at the cap.
  Result<PooledBuffer> TryAcquire();

  // Wakes every waiter with kShutdown and refuses later acquisitions.
  // Blocks already out are unaffected.
  void Close();

  size_t block_size() const { return block_size_; }
  // Most blocks the pool will ever hold.
  size_t max_blocks() const { return max_blocks_; }
  // Blocks allocated so far (out or free); never above max_blocks().
  size_t allocated_blocks() const;
  // Blocks handed out and not yet returned.
  size_t blocks_in_use() const;

 private:
  BufferPool(size_t block_size, size_t max_blocks);
  Result<PooledBuffer> Take(bool wait);

  const size_t block_size_;
  const size_t max_blocks_;
  std::shared_ptr<PooledBuffer::State> state_;
};

// Shared between a pool and the blocks it gave out.
struct PooledBuffer::State {
  explicit State(size_t block_size) : block_size(block_size) {}
  ~State();
  // Puts a block back on the free list and wakes one waiter.
  void Return(char* block) FL_EXCLUDES(mu);

  const size_t block_size;
  mutable Mutex mu;
  std::condition_variable_any returned;
  std::vector<char*> free_blocks FL_GUARDED_BY(mu);
  size_t allocated FL_GUARDED_BY(mu) = 0;
  size_t in_use FL_GUARDED_BY(mu) = 0;
  bool closed FL_GUARDED_BY(mu) = false;
};

}  // namespace fl
