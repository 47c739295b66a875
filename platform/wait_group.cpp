#include "platform/wait_group.hpp"

#include "platform/console.hpp"

namespace platform {

void WaitGroup::Add(int64_t delta) {
  // Notified under the lock: a waiter may destroy the group as soon as it sees 0, so the last Done
  // must not touch the group once the lock is released.
  MutexLock lock(mutex_);
  count_ += delta;
  if (count_ < 0) Panic("sync: negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  UniqueLock lock(mutex_);
  lock.Wait(zero_, [this] {
    mutex_.AssertHeld();
    return count_ == 0;
  });
}

int64_t WaitGroup::Count() const {
  MutexLock lock(mutex_);
  return count_;
}

}  // namespace platform
