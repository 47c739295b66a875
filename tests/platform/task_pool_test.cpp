#include "platform/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "platform/chan.hpp"
#include "platform/wait_group.hpp"
#include "tests/support/fd_capture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::TaskPool;

// Waits up to `deadline` for `pred`; polling a pool counter, not a sleep standing in for a signal.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskPool, RunsBlockingTasksAllAtOnce) {
  TaskPool pool;
  constexpr int kTasks = 64;
  platform::Chan<bool> release(0);
  std::atomic<int> running{0};
  platform::WaitGroup done;
  done.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      ++running;
      release.Recv();  // blocks until the queue is closed
      done.Done();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == kTasks; }));
  release.Close();
  done.Wait();
}

TEST(TaskPool, NestedTaskWaitingForAnotherNeverDeadlocks) {
  TaskPool pool;
  platform::Chan<int> result(1);
  // Each level waits for the task it starts: with any fixed cap this would stall at the cap.
  std::function<void(int)> level = [&](int depth) {
    if (depth == 0) {
      result.Send(42);
      return;
    }
    platform::Chan<bool> inner(1);
    ASSERT_FALSE(pool.Submit([&, depth] {
      level(depth - 1);
      inner.Send(true);
    }));
    inner.Recv();
  };
  ASSERT_FALSE(pool.Submit([&] { level(32); }));
  auto got = result.RecvFor(10s);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, 42);
}

TEST(TaskPool, ReusesIdleWorker) {
  TaskPool pool;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    platform::Chan<std::thread::id> id(1);
    ASSERT_FALSE(pool.Submit([&] { id.Send(std::this_thread::get_id()); }));
    ids.insert(*id.Recv());
    // The worker counts itself idle just after its task; wait for that so the next task finds it.
    ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, IdleWorkersRetire) {
  TaskPool pool(TaskPool::Options{.threadName = "test-task", .idleTimeout = 20ms});
  platform::WaitGroup done;
  done.Add(4);
  platform::Chan<bool> release(0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      release.Recv();
      done.Done();
    }));
  }
  EXPECT_EQ(pool.Threads(), 4u);
  release.Close();
  done.Wait();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // A retired pool still starts work on demand.
  platform::Chan<bool> ran(1);
  ASSERT_FALSE(pool.Submit([&] { ran.Send(true); }));
  EXPECT_TRUE(ran.RecvFor(10s).value.has_value());
}

// Runs one short task on `pool` and waits until it has run.
void RunOne(TaskPool& pool) {
  platform::Chan<bool> ran(1);
  ASSERT_FALSE(pool.Submit([&] { ran.Send(true); }));
  ASSERT_TRUE(ran.RecvFor(10s).value.has_value());
}

// Starts `n` tasks that block until all have started, then lets them end and waits for that:
// afterwards the pool holds `n` idle workers.
void Burst(TaskPool& pool, int n) {
  platform::Chan<bool> release(0);
  platform::WaitGroup started, done;
  started.Add(n);
  done.Add(n);
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      started.Done();
      release.Recv();
      done.Done();
    }));
  }
  started.Wait();
  release.Close();
  done.Wait();
}

// After a burst, a trickle of tasks (a ping every few milliseconds, say) must not keep the surplus
// workers alive: each task goes to the most recently idle worker, so the others see none and retire
// within their limit, while the trickle goes on.
TEST(TaskPool, SurplusWorkersRetireWhileATrickleOfTasksGoesOn) {
  constexpr int kBurst = 8;
  TaskPool pool(TaskPool::Options{.threadName = "test-task", .idleTimeout = 300ms});
  Burst(pool, kBurst);
  // One task each 10 ms: were the tasks spread over the workers, each would see one far more
  // often than every 300 ms and none would retire.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < end) {
    RunOne(pool);
    std::this_thread::sleep_for(10ms);  // the trickle's pace
  }
  EXPECT_EQ(pool.Threads(), 1u);
  RunOne(pool);
  EXPECT_EQ(pool.Threads(), 1u);
}

// A worker spins for the next task only while tasks come closer together than its spin: tasks far
// apart cost no spinning, tasks back to back do get it, and once they are far apart again (the end
// of a burst, then a ping now and then) the spinning stops.
TEST(TaskPool, SpinsOnlyWhileTasksComeCloseTogether) {
  TaskPool pool(TaskPool::Options{.threadName = "test-task", .spin = 20ms});
  auto farApart = [&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(40ms);  // the tasks' spacing, twice the spin
      RunOne(pool);
    }
  };
  farApart();
  EXPECT_EQ(pool.Spins(), 0u);
  for (int i = 0; i < 50; ++i) RunOne(pool);
  // A worker counts its spin as it comes back idle, in one step.
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == pool.Threads(); }));
  const uint64_t spins = pool.Spins();
  EXPECT_GT(spins, 0u);
  farApart();
  EXPECT_EQ(pool.Spins(), spins);
}

TEST(TaskPool, WorkerSurvivesThrowingTask) {
  TaskPool pool;
  ASSERT_FALSE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == 1; }));
  platform::Chan<bool> ran(1);
  ASSERT_FALSE(pool.Submit([&] { ran.Send(true); }));
  EXPECT_TRUE(ran.RecvFor(10s).value.has_value());
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(StartThread, RunsANamedThreadAndLogsWhatEscapesIt) {
  platform::Chan<std::string> names(1);
  ASSERT_FALSE(platform::StartThread("worker-of-tests", [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    names.Send(name);
  }));
  const auto got = names.RecvFor(10s);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, "worker-of-tests");

  std::string logged;
  {
    testsupport::FdCapture stderrCapture(2);
    // Signals when the thread drops its task, which is after the line is written.
    struct Signal {
      std::shared_ptr<platform::Chan<bool>> ended;
      ~Signal() { (void)ended->TrySend(true); }
    };
    auto ended = std::make_shared<platform::Chan<bool>>(1);
    ASSERT_FALSE(platform::StartThread("thrower", [signal = std::make_shared<Signal>(ended)] {
      throw std::bad_alloc();
    }));
    ASSERT_TRUE(ended->RecvFor(10s).value.has_value());
    logged = stderrCapture.Finish();
  }
  EXPECT_NE(logged.find("thrower: task ended by exception: std::bad_alloc"), std::string::npos) << logged;
}

TEST(StartThread, ARefusedThreadNeverRunsItsWorkAndSaysWhy) {
  platform::internal::RefuseThreads(true);
  std::atomic<bool> ran{false};
  const platform::Error err = platform::StartThread("refused", [&] { ran = true; });
  TaskPool pool;
  const platform::Error poolErr = pool.Submit([&] { ran = true; });
  platform::internal::RefuseThreads(false);
  EXPECT_EQ(platform::ToString(err), "cannot start thread refused: resource temporarily unavailable");
  EXPECT_EQ(platform::ToString(poolErr), "task pool: cannot start thread rpc-task: resource temporarily unavailable");
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(ran.load());
  // Threads can be had again.
  platform::Chan<bool> done(1);
  ASSERT_FALSE(pool.Submit([&] { done.Send(true); }));
  EXPECT_TRUE(done.RecvFor(10s).value.has_value());
}

}  // namespace
