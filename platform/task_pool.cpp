#include "platform/task_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <algorithm>
#include <chrono>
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

// An idle worker, on the stack of its own thread. It is on the idle list from the end of one task
// until a task is handed to it or it retires; while it is there, Submit may hand it a task.
struct TaskPool::Worker {
  std::condition_variable wake;
  std::function<void()> task;  // under State::mutex
  // A task is in `task`. Set under the mutex; a spinning worker polls it without the lock.
  std::atomic<bool> handed{false};
  bool parked = false;      // under State::mutex: asleep on `wake`, so a hand-over must wake it
  Worker* newer = nullptr;  // idle list links, under State::mutex
  Worker* older = nullptr;
};

struct TaskPool::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  mutable std::mutex mutex;
  // Idle workers, most recently idle first. A task goes to the newest: steady work keeps the same
  // few threads busy, and the oldest ones see no task and retire on time.
  Worker* newest GUARDED_BY(mutex) = nullptr;
  size_t threads GUARDED_BY(mutex) = 0;
  size_t idle GUARDED_BY(mutex) = 0;      // workers on the idle list, spinning or asleep
  size_t spinning GUARDED_BY(mutex) = 0;  // idle workers polling for a task before they sleep
  uint64_t spins GUARDED_BY(mutex) = 0;   // spins begun, ever
  bool stopping GUARDED_BY(mutex) = false;
  // The time of the latest Submit and the interval before it: a finished worker spins only while
  // tasks come closer together than the spin lasts.
  std::chrono::steady_clock::time_point lastSubmit GUARDED_BY(mutex){};
  std::chrono::steady_clock::duration lastGap GUARDED_BY(mutex) = std::chrono::steady_clock::duration::max();

  // mutex held, for the two list operations
  void PushIdle(Worker* w) {
    w->older = newest;
    w->newer = nullptr;
    if (newest) newest->newer = w;
    newest = w;
    ++idle;
  }
  void RemoveIdle(Worker* w) {
    (w->newer ? w->newer->older : newest) = w->older;
    if (w->older) w->older->newer = w->newer;
    w->newer = w->older = nullptr;
    --idle;
  }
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
  std::scoped_lock lock(state_->mutex);
  state_->stopping = true;
  // Spinning workers see `stopping` when their spin ends.
  for (Worker* w = state_->newest; w; w = w->older) {
    if (w->parked) w->wake.notify_one();
  }
}

Error TaskPool::Submit(std::function<void()> task) {
  State& s = *state_;
  std::scoped_lock lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  s.lastGap = s.lastSubmit == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::duration::max()
                                                                       : now - s.lastSubmit;
  s.lastSubmit = now;
  if (Worker* w = s.newest) {
    s.RemoveIdle(w);
    w->task = std::move(task);
    w->handed.store(true, std::memory_order_release);
    // Woken under the lock: once it is off the list, a worker that wakes for its time limit may
    // otherwise take the task, run it and retire before this call is done with it.
    if (w->parked) w->wake.notify_one();
    return {};
  }
  // Detached: a worker may sit in a task that never returns; nobody must wait for it. It holds
  // the shared state, so it can outlive the pool object.
  if (Error err = StartThread(s.options.threadName, [state = state_, first = std::move(task)]() mutable {
        WorkerLoop(std::move(state), std::move(first));
      })) {
    return Error::New("task pool: " + err.Text());
  }
  ++s.threads;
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

uint64_t TaskPool::Spins() const {
  std::scoped_lock lock(state_->mutex);
  return state_->spins;
}

void TaskPool::WorkerLoop(std::shared_ptr<State> state, std::function<void()> first) {
  State& s = *state;
  SetThreadName(s.options.threadName);
  Worker me;
  std::function<void()> task = std::move(first);
  for (;;) {
    RunTask(s.options.threadName, task);
    task = nullptr;  // destroy what the task captured before waiting, outside the lock
    std::unique_lock lock(s.mutex);
    s.PushIdle(&me);
    // Spin first while tasks come closer together than the spin lasts: the next one then starts
    // without a sleep and a wake-up on its way. Otherwise (a ping every few seconds, the end of a
    // burst) no task is coming soon, and the worker sleeps at once. Few spin at once, so that a
    // burst of finished tasks does not take the processors from the threads that have work.
    const auto spin = s.options.spin;
    if (spin.count() > 0 && s.spinning < kMaxSpinning && !s.stopping &&
        std::max(s.lastGap, std::chrono::steady_clock::now() - s.lastSubmit) < spin) {
      ++s.spinning;
      ++s.spins;
      lock.unlock();
      internal::SpinFor(spin, [&] { return me.handed.load(std::memory_order_acquire); });
      lock.lock();
      --s.spinning;
    }
    me.parked = true;
    const bool got = me.wake.wait_for(lock, s.options.idleTimeout, [&] {
      return me.handed.load(std::memory_order_relaxed) || s.stopping;
    });
    me.parked = false;
    if (!got || !me.handed.load(std::memory_order_relaxed)) {
      s.RemoveIdle(&me);  // a time limit or the pool's end, and no task was handed over
      --s.threads;
      return;
    }
    me.handed.store(false, std::memory_order_relaxed);
    task = std::move(me.task);
  }
}

}  // namespace platform
