// Delivery of process signals into a queue. Each test runs in a process of its own, so the
// handlers and masks it sets stay there.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/task_pool.hpp"
#include "server/signals.hpp"
#include "tests/support/fd_capture.hpp"

namespace {

using namespace std::chrono_literals;

bool Blocked(int signo) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signo) == 1;
}

TEST(NotifySignals, ReachTheQueueFromTheProcessAndFromAThreadMadeBefore) {
  // A thread made before the call keeps the signal unblocked.
  std::atomic<bool> stop{false};
  std::thread older([&] {
    while (!stop.load(std::memory_order_relaxed)) std::this_thread::sleep_for(1ms);
  });

  auto sigs = std::make_shared<platform::Chan<int>>(1);
  server::internal::NotifySignals(sigs, {SIGUSR1});
  EXPECT_TRUE(Blocked(SIGUSR1));
  bool blockedInLater = false;
  std::thread([&] { blockedInLater = Blocked(SIGUSR1); }).join();
  EXPECT_TRUE(blockedInLater);

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  auto got = sigs->RecvFor(10s);
  ASSERT_EQ(got.status, platform::Chan<int>::Status::Value);
  EXPECT_EQ(got.value, SIGUSR1);

  // Taken by the older thread's handler, which passes it on.
  ASSERT_EQ(pthread_kill(older.native_handle(), SIGUSR1), 0);
  got = sigs->RecvFor(10s);
  ASSERT_EQ(got.status, platform::Chan<int>::Status::Value);
  EXPECT_EQ(got.value, SIGUSR1);

  stop = true;
  older.join();
}

TEST(NotifySignals, WithoutAThreadToTakeThemSignalsKeepTheirDefaultEffect) {
  auto sigs = std::make_shared<platform::Chan<int>>(1);
  std::string logged;
  {
    testsupport::FdCapture stderrCapture(2);
    platform::internal::RefuseThreads(true);
    server::internal::NotifySignals(sigs, {SIGUSR2});
    platform::internal::RefuseThreads(false);
    logged = stderrCapture.Finish();
  }
  // Not blocked (nobody would ever take it), so it still ends the process.
  EXPECT_FALSE(Blocked(SIGUSR2));
  struct sigaction now {};
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  EXPECT_NE(logged.find("server: signals end the process at once: cannot start thread signals: "), std::string::npos)
      << logged;
}

}  // namespace
