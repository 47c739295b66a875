#pragma once
// Public. A counter of running tasks that one can wait on until it is 0.

#include <condition_variable>
#include <cstdint>

#include "platform/mutex.hpp"

namespace platform {

// Thread-safe. An entity: tasks share one by reference, the owner keeps it alive until Wait returns.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Raises (or, with a negative delta, lowers) the counter. Going below 0 is a programming error.
  void Add(int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the counter is 0.
  void Wait();
  // The counter at this moment; for tests and diagnostics.
  int64_t Count() const;

 private:
  mutable Mutex mutex_;
  std::condition_variable zero_;
  int64_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
