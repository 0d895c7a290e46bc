// Clang thread-safety annotations. With clang and -Wthread-safety the
// compiler checks that members marked FL_GUARDED_BY are only touched with
// their mutex held; with other compilers the macros expand to nothing.
//
// std::mutex carries no capability attribute, so annotated classes use
// fl::Mutex and fl::MutexLock below: thin wrappers that the analysis
// understands. fl::Mutex works with std::condition_variable_any, or through
// native() with std::unique_lock for std::condition_variable.
#pragma once

#include <mutex>

#if defined(__clang__)
#define FL_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define FL_THREAD_ANNOTATION_(x)
#endif

#define FL_CAPABILITY(x) FL_THREAD_ANNOTATION_(capability(x))
#define FL_SCOPED_CAPABILITY FL_THREAD_ANNOTATION_(scoped_lockable)
#define FL_GUARDED_BY(x) FL_THREAD_ANNOTATION_(guarded_by(x))
#define FL_PT_GUARDED_BY(x) FL_THREAD_ANNOTATION_(pt_guarded_by(x))
#define FL_ACQUIRED_AFTER(...) FL_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define FL_ACQUIRED_BEFORE(...) FL_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define FL_REQUIRES(...) FL_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define FL_ACQUIRE(...) FL_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define FL_RELEASE(...) FL_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define FL_TRY_ACQUIRE(...) FL_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define FL_EXCLUDES(...) FL_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define FL_ASSERT_HELD(x) FL_THREAD_ANNOTATION_(assert_capability(x))
#define FL_RETURN_CAPABILITY(x) FL_THREAD_ANNOTATION_(lock_returned(x))
#define FL_NO_THREAD_SAFETY_ANALYSIS FL_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace fl {

// A std::mutex the analysis knows as a capability.
class FL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() FL_ACQUIRE() { mu_.lock(); }
  void unlock() FL_RELEASE() { mu_.unlock(); }
  bool try_lock() FL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (e.g. inside a wait).
  void AssertHeld() const FL_ASSERT_HELD(this) {}
  // The wrapped mutex, for std::unique_lock + std::condition_variable.
  // Code that locks through it should call AssertHeld() after locking.
  std::mutex& native() FL_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class FL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() FL_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace fl
