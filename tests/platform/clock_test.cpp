/*
 * Checks platform::NowMillis against the system clock and with a substitute function installed
 * through SetClockForTest.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// A negative time can't be mistaken for a present-day reading of the real clock.
int64_t FixedClock() { return -1234; }

TEST(Clock, ReadsTheWallClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t now = platform::NowMillis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Equality is allowed because all three readings can fall within the same millisecond.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Clock, TestsCanReplaceAndRestoreIt) {
  platform::SetClockForTest(&FixedClock);
  EXPECT_EQ(platform::NowMillis(), -1234);
  // Null brings the real clock back; otherwise later readers in this process would still get
  // -1234.
  platform::SetClockForTest(nullptr);
  EXPECT_GT(platform::NowMillis(), 1'600'000'000'000);  // after September 2020
}

}  // namespace
