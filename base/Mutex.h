// Mutex: a std::mutex that clang's thread safety analysis knows, so that
// "guarded by" is checked at compile time (-Wthread-safety, in the clang
// builds) rather than only written in a comment: GUARDED_BY(mu_) on a member
// makes every access without mu_ held a warning. Other compilers see plain
// mutexes and no attributes.
// MutexLock holds a Mutex for its scope; it also has lock() and unlock()
// for std::condition_variable_any, whose waits release and retake it.
// Thread safety: as std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define IDX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define IDX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) IDX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY IDX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) IDX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) IDX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) IDX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) IDX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IDX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) IDX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) IDX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace idx {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition_variable_any and for letting go for a while.
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace idx
