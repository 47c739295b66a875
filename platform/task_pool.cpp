#include "platform/task_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <exception>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/annotations.hpp"
#include "platform/cpu_relax.hpp"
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
  size_t idle GUARDED_BY(mutex) = 0;      // workers without a task, spinning or asleep
  size_t spinning GUARDED_BY(mutex) = 0;  // idle workers still polling `queued` before they sleep
  bool stopping GUARDED_BY(mutex) = false;
  // Mirrors tasks.size() for the spinning workers, which poll it without the lock. Release on
  // store, acquire on load: a spinner that sees a task then takes the lock anyway.
  std::atomic<size_t> queued{0};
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

constexpr size_t kMaxSpinning = 2;

std::atomic<bool> refuseThreads{false};

Error Refused(const std::string& name, std::string reason) {
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New("cannot start thread " + name + ": " + reason);
}

}  // namespace

namespace internal {
void RefuseThreads(bool refuse) { refuseThreads.store(refuse, std::memory_order_relaxed); }
}  // namespace internal

Error StartThread(std::string name, std::function<void()> fn) {
  if (refuseThreads.load(std::memory_order_relaxed)) {
    return Refused(name, std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
  // std::thread reports a refused thread as system_error, and the memory for its state as bad_alloc.
  try {
    std::thread([name, fn = std::move(fn)]() mutable {
      SetThreadName(name);
      RunTask(name, fn);
    }).detach();
  } catch (const std::system_error& e) {
    return Refused(name, e.code().message());
  } catch (const std::bad_alloc&) {
    return Refused(name, "out of memory");
  }
  return {};
}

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
  bool notify = false;
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->idle > state_->tasks.size()) {
      state_->tasks.push_back(std::move(task));
      state_->queued.store(state_->tasks.size(), std::memory_order_release);
      // Spinners find their tasks themselves; wake a sleeper only for a task beyond them.
      notify = state_->tasks.size() > state_->spinning;
    } else {
      // Detached: a worker may sit in a task that never returns; nobody must wait for it. It holds
      // the shared state, so it can outlive the pool object.
      if (Error err = StartThread(state_->options.threadName,
                                  [state = state_, first = std::move(task)]() mutable {
                                    WorkerLoop(std::move(state), std::move(first));
                                  })) {
        return Error::New("task pool: " + err.Text());
      }
      ++state_->threads;
      return {};
    }
  }
  if (notify) state_->wake.notify_one();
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
  auto take = [&] {
    task = std::move(state->tasks.front());
    state->tasks.pop_front();
    state->queued.store(state->tasks.size(), std::memory_order_release);
    --state->idle;
  };
  for (;;) {
    RunTask(state->options.threadName, task);
    task = nullptr;  // destroy what the task captured before waiting, outside the lock
    std::unique_lock lock(state->mutex);
    ++state->idle;
    // Spin a little first: a request that follows its predecessor closely then starts without
    // a sleep and a wake-up on its way. Few spin at once, so that a burst of finished tasks does
    // not take the processors from the threads that have work.
    if (state->options.spin.count() > 0 && state->spinning < kMaxSpinning) {
      ++state->spinning;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + state->options.spin;
      bool found = false;
      for (int i = 0; !found; ++i) {
        if (state->queued.load(std::memory_order_acquire) > 0) {
          lock.lock();
          if (!state->tasks.empty()) {
            found = true;
            break;
          }
          lock.unlock();
        }
        internal::CpuRelax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      }
      if (!found) lock.lock();
      --state->spinning;
      if (!state->tasks.empty()) {
        take();
        continue;
      }
    }
    const bool got = state->wake.wait_for(lock, state->options.idleTimeout,
                                          [&] { return !state->tasks.empty() || state->stopping; });
    if (!got || state->tasks.empty()) {
      --state->idle;
      --state->threads;
      return;
    }
    take();
  }
}

}  // namespace platform
