#pragma once
// Public. Named detached threads, and an elastic pool of worker threads for tasks that may block
// for any time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace platform {

// Runs `fn` on a new detached thread named `name` (cut to the OS limit of 15 bytes). An exception
// that escapes `fn` is written to standard error with the thread's name and ends only that thread.
// Fails, without running `fn`, when the system refuses a thread (or the memory for one): the caller
// then refuses the work the thread was for. Thread-safe.
[[nodiscard]] Error StartThread(std::string name, std::function<void()> fn);

namespace internal {
// A seam for tests: while set, StartThread (and so every thread the framework starts) fails as if
// the system had no thread left to give. Thread-safe.
void RefuseThreads(bool refuse);
}  // namespace internal

// Runs each submitted task on a thread of its own at once: an idle worker takes it when there is one,
// otherwise a new worker starts. There is no cap, so a task that blocks, or that waits for another
// task of the same pool, never waits for a free worker. The most recently idle worker takes the
// next task, so a worker that stays idle for `idleTimeout` retires even while a trickle of tasks
// goes on. While tasks come close together, a worker that has just finished spins briefly, so that
// the next one starts at once; when they do not, it sleeps at once.
// Thread-safe. An entity; workers share its state, so destroying the pool only tells idle
// workers to leave, and busy ones leave when their task ends (the destructor never waits for them).
class TaskPool {
 public:
  struct Options {
    std::string threadName = "rpc-task";                   // OS thread name of every worker
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};  // idle time before a worker retires
    // How long a worker that has just finished polls for the next task before it sleeps, when the
    // latest tasks came less than this apart; 0: never.
    std::chrono::microseconds spin{200};
  };

  TaskPool();
  explicit TaskPool(Options options);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts `task`. An exception that escapes it is written to standard error with the thread's name
  // and dropped; the worker goes on. Never blocks on other tasks. Fails only when the OS refuses a
  // new thread (see StartThread); the task is then dropped without running.
  [[nodiscard]] Error Submit(std::function<void()> task);

  // Workers alive at this moment, busy or idle; for tests and diagnostics.
  size_t Threads() const;
  // Workers waiting for a task at this moment.
  size_t IdleThreads() const;
  // Spins that workers have begun since the pool was made.
  uint64_t Spins() const;

 private:
  struct Worker;
  struct State;
  static void WorkerLoop(std::shared_ptr<State> state, std::function<void()> first);

  std::shared_ptr<State> state_;
};

}  // namespace platform
