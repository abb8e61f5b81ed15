#pragma once
// Mutexes whose use the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety, on in every clang build) proves at compile time that a
// member marked GUARDED_BY(m) is touched only with m held, and that a
// function marked REQUIRES(m) is called only with m held: which lock guards
// what is written in the code, not in a comment. Under other compilers the
// marks are nothing and these types are std::mutex and its locks.
//
// Every mutex of the project is a Mutex, held through a LockGuard, or a
// UniqueLock where it is let go within its scope or waited on. The analysis
// does not look into lambdas run under a lock (a condition variable's
// predicate, say): wait in a loop of the function that holds the lock
// instead. Constructors and destructors are not checked.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

// The names of clang's documentation (clang.llvm.org, ThreadSafetyAnalysis).
#define CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace tavrin {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& mutex_;
};

// Holds the mutex from its construction; may let it go and take it again
// within its scope, and is what a ConditionVariable waits with.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() RELEASE() {}  // lets go only when held: std::unique_lock knows
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

class ConditionVariable {
 public:
  // Waits for a notice, the lock let go meanwhile and held again on return.
  // A wait may also end without one: call it in a loop that checks what it
  // waits for.
  void wait(UniqueLock& lock) { changed_.wait(lock.lock_); }
  // The same, giving up at `deadline`: false when it has passed.
  template <class Clock, class Duration>
  bool waitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void notifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace tavrin
