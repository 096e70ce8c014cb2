// The program's mutexes, in the form clang's thread-safety analysis checks (-Wthread-safety).
//
// Every mutex in src/ is a Mutex or a TimedMutex, and says what it guards: a field guarded by it
// is marked GUARDED_BY(mu), a function that must be called with it held REQUIRES(mu), one that
// takes it itself and so must not be called with it held EXCLUDES(mu). MutexLock holds a mutex
// for a scope; CondVar waits on one. The test command compiles every library of src/ with clang
// and -Wthread-safety -Werror, so an access to a guarded field without its lock does not build
// there (the test "thread_safety" shows it on a speaker record's fields and log and on the
// registry's map). Other compilers see plain mutexes: the annotations expand to nothing.
//
// Waits that take a stop token are not offered: waiting code looks at its token (base/stop.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOLVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOLVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOLVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOLVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOLVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TOLVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOLVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOLVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOLVEX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOLVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOLVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tolvex {

// A plain, non-re-entrant mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex (a function that cannot show it by its
  // own lock, such as a callback run under it). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A mutex that a thread may wait for with a time limit, so that it can look at a stop signal
// while another thread holds it. Made of a plain mutex and a condition variable rather than
// std::timed_mutex, whose timed wait (pthread_mutex_clocklock) ThreadSanitizer does not see.
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> lock(mu_);
    while (held_) freed_.wait(lock);
    held_ = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }
  // Takes the mutex, waiting at most `d` for it; false when it did not.
  template <class Rep, class Period>
  bool tryLockFor(std::chrono::duration<Rep, Period> d) TRY_ACQUIRE(true) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!freed_.wait_for(lock, d, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

 private:
  std::mutex mu_;  // guards held_; held only to test and set it
  std::condition_variable freed_;
  bool held_ = false;
};

// Holds `mu` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable for a Mutex, which the caller holds around every wait (a wait releases it
// while it sleeps and takes it again before it returns). Waits may end early without a notify:
// callers test their condition in a loop.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until notified or `t`; false once `t` has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // Waits until notified or for `d`; false once `d` has passed.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tolvex
