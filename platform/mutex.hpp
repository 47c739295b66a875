#pragma once
// Public. A mutex whose use the compiler checks, and its two lock guards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/annotations.hpp"

namespace platform {

// A std::mutex with the capability attribute, so that clang checks that every field marked
// GUARDED_BY(it) is touched only while it is held. Thread-safe; an entity.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see it (a condition
  // variable's predicate, which the waiting function calls with the mutex held).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex m_;
};

// A std::shared_mutex with the capability attribute: many readers or one writer. Thread-safe.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex for reading for its scope. Confined to the thread that made it.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE_GENERIC() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a Mutex (or a SharedMutex, for writing) for its scope. Confined to the thread that made it.
template <class M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~BasicMutexLock() RELEASE() { m_.unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& m_;
};
using MutexLock = BasicMutexLock<Mutex>;
using WriterLock = BasicMutexLock<SharedMutex>;

// Holds a Mutex for its scope, can let it go and take it again, and waits on a condition variable
// with it. Confined to the thread that made it.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  // Waits until `ready()` holds, letting the mutex go meanwhile. `ready` runs with the mutex held;
  // a predicate that reads guarded fields starts with the mutex's AssertHeld().
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred ready) {
    cv.wait(lock_, ready);
  }
  // As Wait, for at most `timeout`; returns what `ready()` gave last.
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Pred ready) {
    return cv.wait_for(lock_, timeout, ready);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline, Pred ready) {
    return cv.wait_until(lock_, deadline, ready);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
