#include "platform/wait_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsAtOnceAtZero) {
  platform::WaitGroup wg;
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, WaitBlocksUntilEveryTaskIsDone) {
  platform::WaitGroup wg;
  wg.Add(3);
  EXPECT_EQ(wg.Count(), 3);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; ++i) tasks.emplace_back([&] { wg.Done(); });
  auto waited = std::async(std::launch::async, [&] { wg.Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : tasks) t.join();
}

// The waiter owns the group and drops it as soon as Wait returns; the last Done must not touch it
// afterwards (the sanitizer builds catch a late notify).
TEST(WaitGroup, WaiterMayDestroyTheGroupRightAfterWait) {
  for (int round = 0; round < 200; ++round) {
    auto wg = std::make_unique<platform::WaitGroup>();
    wg->Add(2);
    platform::WaitGroup* raw = wg.get();
    std::thread a([raw] { raw->Done(); });
    std::thread b([raw] { raw->Done(); });
    a.detach();
    b.detach();
    wg->Wait();
    wg.reset();
  }
}

TEST(WaitGroupDeathTest, GoingBelowZeroStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests may leave detached threads
  EXPECT_DEATH(
      {
        platform::WaitGroup wg;
        wg.Done();
      },
      "sync: negative WaitGroup counter");
}

}  // namespace
