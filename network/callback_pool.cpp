#include "network/callback_pool.hpp"

#include "platform/annotations.hpp"
#include "platform/console.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace network::internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleRetire = 60s;

// Each idle worker waits on a slot of its own, so a task is handed to exactly one worker and a
// spurious wake-up can never take another worker's task.
class CallbackPool {
 public:
  void Run(std::unique_ptr<PoolTask> task) {
    {
      std::scoped_lock lock(mutex_);
      if (!idle_.empty()) {
        Worker* worker = idle_.back();  // the most recently idle: its stack is warm
        idle_.pop_back();
        worker->task = std::move(task);
        worker->wake.notify_one();
        return;
      }
    }
    // The pool lives until exit and its workers retire on their own: nothing joins them.
    std::thread([this, first = std::move(task)]() mutable { Work(std::move(first)); }).detach();
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::unique_ptr<PoolTask> task;  // guarded by the pool's mutex_
  };

  void Work(std::unique_ptr<PoolTask> task) {
    platform::SetThreadName("ws-recv");
    Worker self;
    for (;;) {
      task->Run();
      task.reset();
      std::unique_lock lock(mutex_);
      idle_.push_back(&self);
      if (!self.wake.wait_for(lock, kIdleRetire, [&] { return self.task != nullptr; })) {
        std::erase(idle_, &self);
        return;
      }
      task = std::move(self.task);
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
