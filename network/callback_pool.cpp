#include "network/callback_pool.hpp"

#include "platform/annotations.hpp"
#include "platform/console.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace network::internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleRetire = 60s;
// How long a worker that has just finished looks for its next task before it sleeps. Under load the
// next task usually comes within this, and is then taken without a wake-up through the kernel.
constexpr auto kSpin = 20us;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Each idle worker waits on a slot of its own, so a task is handed to exactly one worker and a
// spurious wake-up can never take another worker's task.
class CallbackPool {
 public:
  void Run(std::unique_ptr<PoolTask> task) {
    Worker* worker = nullptr;
    {
      std::scoped_lock lock(mutex_);
      if (!idle_.empty()) {
        worker = idle_.back();  // the most recently idle: likely still spinning, its stack warm
        idle_.pop_back();
      }
    }
    if (worker == nullptr) {
      // The pool lives until exit and its workers retire on their own: nothing joins them.
      std::thread([this, first = std::move(task)]() mutable { Work(std::move(first)); }).detach();
      return;
    }
    // Sequentially consistent with the worker's `sleeping` store and `slot` load below: either it
    // sees the task before it sleeps, or this sees it sleeping and wakes it.
    worker->slot.store(task.release());
    if (worker->sleeping.load()) {
      std::scoped_lock lock(worker->mutex);
      worker->wake.notify_one();
    }
  }

 private:
  struct Worker {
    std::atomic<PoolTask*> slot{nullptr};  // owned; set once by Run while the worker is idle
    std::atomic<bool> sleeping{false};
    std::mutex mutex;  // pairs with `wake`; guards nothing else
    std::condition_variable wake;
  };

  void Work(std::unique_ptr<PoolTask> task) {
    platform::SetThreadName("ws-recv");
    Worker self;
    for (;;) {
      task->Run();
      task.reset();
      {
        std::scoped_lock lock(mutex_);
        idle_.push_back(&self);
      }
      task = Await(self);
      if (task == nullptr) return;
    }
  }

  // The next task handed to `self`, or null when it has been idle long enough to retire.
  std::unique_ptr<PoolTask> Await(Worker& self) {
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      if (PoolTask* t = self.slot.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<PoolTask>(t);
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil) break;
      CpuRelax();
    }
    for (;;) {
      {
        std::unique_lock lock(self.mutex);
        self.sleeping.store(true);
        self.wake.wait_for(lock, kIdleRetire, [&] { return self.slot.load() != nullptr; });
        self.sleeping.store(false);
      }
      if (PoolTask* t = self.slot.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<PoolTask>(t);
      std::scoped_lock lock(mutex_);
      if (auto it = std::find(idle_.begin(), idle_.end(), &self); it != idle_.end()) {
        idle_.erase(it);
        return nullptr;
      }
      // Run has taken this worker off the idle list and is about to hand it a task: wait for it.
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_ GUARDED_BY(mutex_);
};

CallbackPool& Pool() {
  static auto* pool = new CallbackPool();  // never destroyed: detached workers may still use it
  return *pool;
}

}  // namespace

void RunOnCallbackPool(std::unique_ptr<PoolTask> task) { Pool().Run(std::move(task)); }

}  // namespace network::internal
