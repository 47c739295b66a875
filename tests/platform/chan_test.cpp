/*
 * Exercises platform::Chan in its two modes: with a buffer, and with capacity 0, where a send
 * completes only by handing its value to a receiver. Where a test needs a blocked sender or
 * receiver, it runs that side through std::async, drives it from the test thread with TrySend,
 * Recv or Close, and reads the result once Ready has seen the future finish.
 */
#include "platform/chan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using IntChan = platform::Chan<int>;

constexpr auto kDeadline = 10s;

// Waits for `f` with a deadline, so a hang fails the test instead of stalling the suite.
template <class T>
bool Ready(std::future<T>& f) {
  // Works because the futures here come from std::launch::async; a deferred one would report
  // deferred at once and count as not ready.
  return f.wait_for(kDeadline) == std::future_status::ready;
}

TEST(Chan, BufferedKeepsOrderUpToCapacity) {
  IntChan ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  // With capacity 2, the values 1 and 2 fit and the third TrySend is refused without blocking.
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  auto a = ch.TryRecv();
  ASSERT_EQ(a.status, IntChan::Status::Value);
  EXPECT_EQ(*a.value, 1);
  EXPECT_EQ(*ch.Recv(), 2);
  const auto empty = ch.TryRecv();
  EXPECT_EQ(empty.status, IntChan::Status::Empty);
  // Ready is false just for Empty-like outcomes such as this one; a closed channel counts as ready
  // even though it carries no value.
  EXPECT_FALSE(empty.Ready());
}

TEST(Chan, BufferedSendBlocksWhileFull) {
  IntChan ch(1);
  ASSERT_TRUE(ch.Send(1));
  // The buffer already holds 1, so this send can finish only after the Recv below frees the slot.
  // Whether the task starts before or after that Recv, the values come out as 1, then 2.
  auto sent = std::async(std::launch::async, [&] { return ch.Send(2); });
  EXPECT_EQ(*ch.Recv(), 1);
  ASSERT_TRUE(Ready(sent));
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(*ch.Recv(), 2);
}

TEST(Chan, HandOverNeedsAWaitingReceiver) {
  IntChan ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  EXPECT_FALSE(ch.TryRecv().Ready());

  auto received = std::async(std::launch::async, [&] { return ch.Recv(); });
  // A TrySend succeeds once the receiver is waiting; retry until then, within the deadline.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!ch.TrySend(7)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  ASSERT_TRUE(Ready(received));
  EXPECT_EQ(received.get(), 7);
}

TEST(Chan, HandOverSendReturnsOnceTaken) {
  IntChan ch(0);
  auto sent = std::async(std::launch::async, [&] { return ch.Send(5); });
  EXPECT_EQ(*ch.Recv(), 5);
  ASSERT_TRUE(Ready(sent));
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, CloseDrainsBufferThenReportsClosedToEveryReceive) {
  IntChan ch(3);
  // This value goes in before Close, so it stays receivable, while both kinds of send refuse 2
  // afterwards.
  ASSERT_TRUE(ch.TrySend(1));
  ch.Close();
  ch.Close();  // a second close does nothing
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(*ch.TryRecv().value, 1);
  for (int i = 0; i < 3; ++i) {
    const auto t = ch.TryRecv();
    EXPECT_EQ(t.status, IntChan::Status::Closed);
    EXPECT_TRUE(t.Ready());
    EXPECT_FALSE(t.value.has_value());
    EXPECT_EQ(ch.Recv(), std::nullopt);
    // The hour is never waited out: a closed, drained channel answers at once, and with Closed
    // rather than the Empty of a timeout.
    EXPECT_EQ(ch.RecvFor(1h).status, IntChan::Status::Closed);
  }
}

TEST(Chan, CloseReleasesBlockedReceivers) {
  platform::Chan<bool> exit(0);
  auto a = std::async(std::launch::async, [&] { return exit.Recv(); });
  auto b = std::async(std::launch::async, [&] { return exit.RecvFor(1h).status; });
  // Close may run before or after the two tasks reach their wait, and both orders must give the
  // same results. The hour given to RecvFor is far beyond kDeadline, so being ready in time can't
  // come from its own timeout.
  exit.Close();
  ASSERT_TRUE(Ready(a));
  ASSERT_TRUE(Ready(b));
  EXPECT_EQ(a.get(), std::nullopt);
  EXPECT_EQ(b.get(), platform::Chan<bool>::Status::Closed);
}

TEST(Chan, CloseFailsABlockedHandOverInsteadOfDeliveringIt) {
  IntChan ch(0);
  auto sent = std::async(std::launch::async, [&] { return ch.Send(9); });
  // Let the sender reach its wait: its value shows in Len once queued.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (ch.Len() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  // No receiver ever came for 9, so Send must report false and the value must not stay behind: the
  // TryRecv below sees Closed, not Value.
  ch.Close();
  ASSERT_TRUE(Ready(sent));
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(ch.TryRecv().status, IntChan::Status::Closed);
}

TEST(Chan, RecvForTimesOutEmptyOrTakesAValue) {
  platform::Chan<std::string> ch(1);
  EXPECT_EQ(ch.RecvFor(1ms).status, platform::Chan<std::string>::Status::Empty);
  ASSERT_TRUE(ch.TrySend("x"));
  const auto t = ch.RecvFor(kDeadline);
  ASSERT_EQ(t.status, platform::Chan<std::string>::Status::Value);
  EXPECT_EQ(*t.value, "x");
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  IntChan ch(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ch.Send(i);
    });
  }
  std::vector<std::future<long>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(std::async(std::launch::async, [&] {
      long sum = 0;
      while (auto v = ch.Recv()) sum += *v;
      return sum;
    }));
  }
  // The order matters. Consumers are already running, since the producers' 8000 sends would block
  // on a buffer of 4 without them. Close comes after the joins because a send on a closed channel
  // fails and its value would be missing from the sum; it then ends each consumer's loop.
  for (auto& t : producers) t.join();
  ch.Close();
  long total = 0;
  for (auto& f : consumers) {
    ASSERT_TRUE(Ready(f));
    total += f.get();
  }
  // Each producer sends 1 to 2000, which adds up to 2,001,000, so four of them give 8,004,000. A
  // lost value makes the total smaller, a repeated one larger.
  EXPECT_EQ(total, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
