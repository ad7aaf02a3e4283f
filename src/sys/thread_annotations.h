// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and
// the annotated mutex and scoped lock the program uses wherever a lock guards
// shared data.  Under other compilers the annotations are empty.
//
// GUARDED_BY(m) on data: every access needs m held.  REQUIRES(m) on a
// function: its caller holds m.  EXCLUDES(m): the function takes m itself, so
// its caller must not hold it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define PORTFWD_TSA(x) __attribute__((x))
#else
#define PORTFWD_TSA(x)
#endif

#define CAPABILITY(x) PORTFWD_TSA(capability(x))
#define SCOPED_CAPABILITY PORTFWD_TSA(scoped_lockable)
#define GUARDED_BY(x) PORTFWD_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) PORTFWD_TSA(pt_guarded_by(x))
#define ACQUIRE(...) PORTFWD_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PORTFWD_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PORTFWD_TSA(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) PORTFWD_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PORTFWD_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PORTFWD_TSA(no_thread_safety_analysis)

namespace portfwd {

// std::mutex with the capability attributes.  Trivially destructible, so a
// global one stays usable by threads that outlive main.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Holds a mutex for its scope.
class SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~mutex_lock() RELEASE() { m_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& m_;
};

// Holds a mutex for its scope and can let go and take it again meanwhile, as
// std::condition_variable_any does while it waits.
class SCOPED_CAPABILITY mutex_unique_lock {
 public:
  explicit mutex_unique_lock(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~mutex_unique_lock() RELEASE() {
    if (held_) m_.unlock();
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }
  mutex_unique_lock(const mutex_unique_lock&) = delete;
  mutex_unique_lock& operator=(const mutex_unique_lock&) = delete;

 private:
  mutex& m_;
  bool held_ = true;
};

}  // namespace portfwd
