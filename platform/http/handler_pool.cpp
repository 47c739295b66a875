#include "platform/http/handler_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/annotations.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"

namespace platform::http::internal {
namespace {

constexpr auto kIdleRetirement = std::chrono::seconds(60);

class HandlerPool {
 public:
  void Run(std::function<void()> task) {
    bool spawn = false;
    {
      std::scoped_lock lock(mutex_);
      tasks_.push_back(std::move(task));
      // Every queued task needs a waiting worker of its own; woken workers count as idle until
      // they have taken their task.
      spawn = idle_ < tasks_.size();
    }
    if (spawn) {
      // Detached: workers outlive every owner, as the pool itself does (it is never destroyed),
      // and end on their own once idle.
      std::thread([this] { Work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void Work() {
    SetThreadName("http-handler");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = ready_.wait_for(lock, kIdleRetirement, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        StdLogger().Printf("http-handler: uncaught exception: %s", e.what());
      } catch (...) {
        StdLogger().Print("http-handler: uncaught exception");
      }
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  size_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting for a task
};

HandlerPool& Pool() {
  // Never destroyed: detached workers may still be using it while the process exits.
  static HandlerPool* pool = new HandlerPool;
  return *pool;
}

}  // namespace

void RunOnHandlerPool(std::function<void()> task) { Pool().Run(std::move(task)); }

}  // namespace platform::http::internal
