#include "platform/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/annotations.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"

namespace platform {

struct TaskPool::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Tasks handed to idle workers and not yet taken; never longer than `idle`, so every queued task
  // has a worker of its own on the way.
  std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
  size_t threads GUARDED_BY(mutex) = 0;
  size_t idle GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
};

namespace {

void RunTask(const std::string& threadName, std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    StdLogger().Printf("%s: task ended by exception: %s", threadName, e.what());
  } catch (...) {
    StdLogger().Printf("%s: task ended by an unknown exception", threadName);
  }
}
}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

TaskPool::~TaskPool() {
  {
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

Error TaskPool::Submit(std::function<void()> task) {
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->idle > state_->tasks.size()) {
      state_->tasks.push_back(std::move(task));
    } else {
      // Detached: a worker may sit in a task that never returns; nobody must wait for it. It holds
      // the shared state, so it can outlive the pool object.
      try {
        std::thread(&TaskPool::WorkerLoop, state_, std::move(task)).detach();
      } catch (const std::system_error& e) {
        return Error::New(std::string("task pool: cannot start a thread: ") + e.what());
      }
      ++state_->threads;
      return {};
    }
  }
  state_->wake.notify_one();
  return {};
}

size_t TaskPool::Threads() const {
  std::scoped_lock lock(state_->mutex);
  return state_->threads;
}

size_t TaskPool::IdleThreads() const {
  std::scoped_lock lock(state_->mutex);
  return state_->idle;
}

void TaskPool::WorkerLoop(std::shared_ptr<State> state, std::function<void()> first) {
  SetThreadName(state->options.threadName);
  std::function<void()> task = std::move(first);
  for (;;) {
    RunTask(state->options.threadName, task);
    task = nullptr;  // destroy what the task captured before waiting, outside the lock
    std::unique_lock lock(state->mutex);
    ++state->idle;
    const bool got = state->wake.wait_for(lock, state->options.idleTimeout,
                                          [&] { return !state->tasks.empty() || state->stopping; });
    --state->idle;
    if (!got || state->tasks.empty()) {
      --state->threads;
      return;
    }
    task = std::move(state->tasks.front());
    state->tasks.pop_front();
  }
}

}  // namespace platform
