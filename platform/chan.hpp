#pragma once
// Public. A queue of fixed capacity (0 = hand-over) with blocking and non-blocking send and receive,
// and a close after which every receive succeeds at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/mutex.hpp"

namespace platform {

// Thread-safe. An entity, shared by reference between the tasks that use it.
//
// Capacity N > 0 holds up to N values; capacity 0 hands each value over: a Send returns only once a
// receiver has taken its value, and a TrySend succeeds only while a receiver is waiting. After Close,
// receivers first drain what is queued, then get Status::Closed at once; sends fail, and a hand-over
// that no receiver has taken by the close does not happen: its blocked Send returns false.
template <class T>
class Chan {
 public:
  enum class Status { Value, Closed, Empty };
  struct Taken {
    Status status = Status::Empty;
    std::optional<T> value;  // set when status is Value
    // True when the take succeeded, with a value or because the queue is closed.
    bool Ready() const { return status != Status::Empty; }
  };

  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return capacity_; }

  // Blocks until the value is queued (capacity > 0) or taken (capacity 0). False when closed before that.
  bool Send(T value) {
    UniqueLock lock(mutex_);
    if (capacity_ > 0) {
      lock.Wait(notFull_, [this] {
        mutex_.AssertHeld();
        return closed_.load(std::memory_order_relaxed) || items_.size() < capacity_;
      });
      if (closed_.load(std::memory_order_relaxed)) return false;
      Push(std::move(value));
      return true;
    }
    if (closed_.load(std::memory_order_relaxed)) return false;
    const uint64_t ticket = pushed_;
    Push(std::move(value));
    // A hand-over completes when a receiver has taken this value (values leave in order); Close drops
    // the values not yet taken, which releases their senders.
    lock.Wait(notFull_, [this, ticket] {
      mutex_.AssertHeld();
      return taken_ > ticket || closed_.load(std::memory_order_relaxed);
    });
    return taken_ > ticket;
  }

  // Never blocks. False when the queue is full, no receiver waits (capacity 0), or it is closed.
  bool TrySend(T value) {
    MutexLock lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waitingReceivers_ <= items_.size()) return false;
    Push(std::move(value));
    return true;
  }

  // Blocks until a value arrives (returned) or the queue is closed and drained (nullopt).
  std::optional<T> Recv() {
    UniqueLock lock(mutex_);
    ++waitingReceivers_;
    lock.Wait(notEmpty_, [this] { return HasValueOrClosed(); });
    --waitingReceivers_;
    if (items_.empty()) return std::nullopt;
    return Pop();
  }

  // Never blocks. Cheap when the queue is open and empty: no lock is taken.
  Taken TryRecv() {
    // Acquire pairs with the release stores in Push and Close, so a value or a close made before
    // this call on another thread is seen.
    if (size_.load(std::memory_order_acquire) == 0 && !closed_.load(std::memory_order_acquire)) return {};
    MutexLock lock(mutex_);
    return TakeLocked();
  }

  // Waits at most `timeout` for a value or the close.
  template <class Rep, class Period>
  Taken RecvFor(std::chrono::duration<Rep, Period> timeout) {
    UniqueLock lock(mutex_);
    ++waitingReceivers_;
    lock.WaitFor(notEmpty_, timeout, [this] { return HasValueOrClosed(); });
    --waitingReceivers_;
    return TakeLocked();
  }

  // Closes the queue; later calls do nothing.
  void Close() {
    // Notified under the lock: a woken waiter may destroy the queue as soon as it returns.
    MutexLock lock(mutex_);
    closed_.store(true, std::memory_order_release);
    if (capacity_ == 0) {
      items_.clear();
      size_.store(0, std::memory_order_release);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Values queued at this moment.
  size_t Len() const { return size_.load(std::memory_order_acquire); }

 private:
  // A receiver's wait predicate, called with the mutex held.
  bool HasValueOrClosed() const {
    mutex_.AssertHeld();
    return !items_.empty() || closed_.load(std::memory_order_relaxed);
  }

  void Push(T value) REQUIRES(mutex_) {
    items_.push_back(std::move(value));
    ++pushed_;
    size_.store(items_.size(), std::memory_order_release);
    notEmpty_.notify_one();
  }

  T Pop() REQUIRES(mutex_) {
    T value = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    size_.store(items_.size(), std::memory_order_release);
    notFull_.notify_all();
    return value;
  }

  Taken TakeLocked() REQUIRES(mutex_) {
    if (!items_.empty()) return {Status::Value, Pop()};
    if (closed_.load(std::memory_order_relaxed)) return {Status::Closed, std::nullopt};
    return {};
  }

  const size_t capacity_;
  mutable Mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;  // also signals a completed hand-over
  std::deque<T> items_ GUARDED_BY(mutex_);
  uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  uint64_t taken_ GUARDED_BY(mutex_) = 0;
  size_t waitingReceivers_ GUARDED_BY(mutex_) = 0;
  // Mirrors of items_.size() and the closed state, written under mutex_, read without it by TryRecv.
  std::atomic<size_t> size_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace platform
