// Lock annotations that clang's -Wthread-safety checks (KX_THREAD_SAFETY=ON),
// and a mutex and lock guards that carry them: libstdc++'s own std::mutex and
// std::lock_guard are not annotated, so data guarded by one is invisible to
// the analysis. With g++ the annotations expand to nothing.
//
//   kx_mutex g_mutex;
//   int g_count GUARDED_BY(g_mutex) = 0;
//   void bump() { kx_lock_guard lock(g_mutex); ++g_count; }
//
// A std::condition_variable waits on kx_unique_lock::native(); write the wait
// as a loop over the guarded condition (a predicate lambda is not known to
// run under the lock).
#pragma once

#include <mutex>

#if defined(__clang__)
#define KX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KX_THREAD_ANNOTATION(no_thread_safety_analysis)

// A standard mutex (std::mutex, std::timed_mutex, ...) the analysis knows.
template <class Mutex>
class CAPABILITY("mutex") kx_basic_mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // The standard mutex itself, for what takes only that (the analysis does
  // not follow it).
  Mutex &native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  Mutex mutex_;
};
using kx_mutex = kx_basic_mutex<std::mutex>;

// std::lock_guard for a kx_basic_mutex. With std::adopt_lock it takes over a
// mutex the caller already holds (after a successful try_lock()).
template <class Mutex>
class SCOPED_CAPABILITY kx_lock_guard {
 public:
  explicit kx_lock_guard(kx_basic_mutex<Mutex> &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  kx_lock_guard(kx_basic_mutex<Mutex> &mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~kx_lock_guard() RELEASE() { mutex_.unlock(); }
  kx_lock_guard(const kx_lock_guard &) = delete;
  kx_lock_guard &operator=(const kx_lock_guard &) = delete;

 private:
  kx_basic_mutex<Mutex> &mutex_;
};

// std::unique_lock for a kx_mutex: a std::condition_variable waits on
// native(); unlock()/lock() let a scope let go of the mutex for a while.
class SCOPED_CAPABILITY kx_unique_lock {
 public:
  explicit kx_unique_lock(kx_mutex &mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~kx_unique_lock() RELEASE() {}
  kx_unique_lock(const kx_unique_lock &) = delete;
  kx_unique_lock &operator=(const kx_unique_lock &) = delete;
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex> &native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
