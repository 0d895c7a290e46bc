/*
 * Lends page-aligned blocks of one size from a state object that the pool and its outstanding
 * buffers share. Acquire and TryAcquire both go through Take, which prefers a free block, then
 * allocates below the cap, then waits or fails. Reset hands a block to State::Return, which lists
 * it as free and wakes a waiter in Take. Memory goes back to the allocator only when the last
 * owner drops the state.
 */
#include "utils/buffer_pool.h"

#include <mutex>
#include <new>
#include <string>

namespace fl {
namespace {

// Page-aligned blocks: whole pages for the kernel's copies and for the
// digest's wide loads.
constexpr std::align_val_t kBlockAlign{4096};

char* NewBlock(size_t size) {
  return static_cast<char*>(::operator new(size, kBlockAlign, std::nothrow));
}

void FreeBlock(char* block) { ::operator delete(block, kBlockAlign); }

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = std::move(other.pool_);
    data_ = other.data_;
    size_ = other.size_;
    // Emptied so that the source's destructor does not return the same block a second time.
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void PooledBuffer::Reset() {
  // Return comes before dropping pool_: this may be the last reference, and ~State then frees the
  // block just listed.
  if (data_ != nullptr && pool_) pool_->Return(data_);
  pool_.reset();
  data_ = nullptr;
  size_ = 0;
}

PooledBuffer::State::~State() {
  // Only free blocks can be left: every block out holds this state alive.
  for (char* b : free_blocks) FreeBlock(b);
}

void PooledBuffer::State::Return(char* block) {
  {
    MutexLock lock(mu);
    free_blocks.push_back(block);
    --in_use;
  }
  returned.notify_one();
}

Result<std::unique_ptr<BufferPool>> BufferPool::Create(size_t block_size,
                                                       uint64_t capacity_bytes) {
  if (block_size == 0) {
    return Status::Error(ErrorCode::kInvalidArgument, "buffer pool: block size is 0");
  }
  // Rounds down: 10 bytes with blocks of 4 give 2 blocks, while 3 bytes give 0 and are refused.
  uint64_t blocks = capacity_bytes / block_size;
  if (blocks == 0) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "buffer pool: capacity " + std::to_string(capacity_bytes) +
                             " bytes is below one block of " + std::to_string(block_size));
  }
  return std::unique_ptr<BufferPool>(new BufferPool(block_size, static_cast<size_t>(blocks)));
}

BufferPool::BufferPool(size_t block_size, size_t max_blocks)
    : block_size_(block_size),
      max_blocks_(max_blocks),
      state_(std::make_shared<PooledBuffer::State>(block_size)) {}

BufferPool::~BufferPool() { Close(); }

Result<PooledBuffer> BufferPool::Acquire() { return Take(/*wait=*/true); }

Result<PooledBuffer> BufferPool::TryAcquire() { return Take(/*wait=*/false); }

Result<PooledBuffer> BufferPool::Take(bool wait) {
  PooledBuffer::State& s = *state_;
  MutexLock lock(s.mu);
  for (;;) {
    // Checked first on each pass, so a closed pool refuses even when free blocks remain.
    if (s.closed) return Status::Error(ErrorCode::kShutdown, "buffer pool closed");
    if (!s.free_blocks.empty()) {
      char* block = s.free_blocks.back();
      s.free_blocks.pop_back();
      ++s.in_use;
      return PooledBuffer(state_, block, block_size_);
    }
    if (s.allocated < max_blocks_) {
      // Counted before allocating so that concurrent callers never pass the
      // cap together; the lock is held, and a failed allocation undoes it.
      char* block = NewBlock(block_size_);
      if (block == nullptr) {
        return Status::Error(ErrorCode::kResourceExhausted,
                             "buffer pool: cannot allocate a block of " +
                                 std::to_string(block_size_) + " bytes");
      }
      // Both counts change only once the block exists, so a failed allocation leaves them as they
      // were.
      ++s.allocated;
      ++s.in_use;
      return PooledBuffer(state_, block, block_size_);
    }
    if (!wait) {
      return Status::Error(ErrorCode::kResourceExhausted,
                           "buffer pool: all " + std::to_string(max_blocks_) + " blocks of " +
                               std::to_string(block_size_) + " bytes are in use");
    }
    // Releases mu while asleep and retakes it; the loop then checks again, since another caller
    // may have taken the block.
    s.returned.wait(s.mu);
  }
}

void BufferPool::Close() {
  {
    MutexLock lock(state_->mu);
    // Set under the lock so that a waiter cannot miss the wake-up between its check and its sleep.
    state_->closed = true;
  }
  state_->returned.notify_all();
}

size_t BufferPool::allocated_blocks() const {
  MutexLock lock(state_->mu);
  return state_->allocated;
}

size_t BufferPool::blocks_in_use() const {
  MutexLock lock(state_->mu);
  return state_->in_use;
}

}  // namespace fl
