// A mutex the compiler can reason about (base/thread_annotations.h): a std::mutex that
// carries clang's thread-safety attributes, the scoped holder MutexLock, and CondVar, the
// condition variable that waits with it. Same costs as std::mutex, std::unique_lock and
// std::condition_variable, which they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace velmora {

class VELMORA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELMORA_ACQUIRE() { mutex_.lock(); }
  void unlock() VELMORA_RELEASE() { mutex_.unlock(); }
  bool try_lock() VELMORA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds this lock where it cannot see it taken: in a
  // callback that runs only under the lock (a condition variable's predicate). Checks
  // nothing at run time.
  void assert_held() const VELMORA_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to its end (or to unlock()).
class VELMORA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VELMORA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Takes over a lock the caller already holds (after a successful try_lock()).
  MutexLock(Mutex& mutex, std::adopt_lock_t) VELMORA_REQUIRES(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() VELMORA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the lock go before the end of the scope, and takes it again.
  void unlock() VELMORA_RELEASE() { lock_.unlock(); }
  void lock() VELMORA_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held by a MutexLock; a wait lets the lock go and takes
// it again before it returns, so that the analysis sees it held throughout.
class CondVar {
 public:
  void notify_one() noexcept { cond_.notify_one(); }
  void notify_all() noexcept { cond_.notify_all(); }

  void wait(MutexLock& lock) { cond_.wait(lock.lock_); }
  // Returns when woken (or spuriously) or once `limit` has passed: false for the latter.
  template <class Rep, class Period>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> limit) {
    return cond_.wait_for(lock.lock_, limit) == std::cv_status::no_timeout;
  }
  template <class Clock, class Duration>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> until) {
    return cond_.wait_until(lock.lock_, until) == std::cv_status::no_timeout;
  }
  // Waits until `done()` is true or `limit` has passed, and returns `done()`. The predicate
  // runs with the lock held; one that reads guarded fields says so with assert_held().
  template <class Rep, class Period, class Done>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> limit, Done done) {
    return cond_.wait_for(lock.lock_, limit, std::move(done));
  }

 private:
  std::condition_variable cond_;
};

}  // namespace velmora
