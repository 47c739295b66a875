#include "platform/clock.hpp"

#include <atomic>
#include <chrono>

namespace platform {
namespace {

int64_t SystemMillis() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns / 1'000'000;  // C++ division truncates toward zero, as required for times before 1970
}

// Relaxed: only the pointer itself is handed over, and tests install it before starting the code under test.
std::atomic<ClockFn> gClock{&SystemMillis};

}  // namespace

int64_t NowMillis() { return gClock.load(std::memory_order_relaxed)(); }

void SetClockForTest(ClockFn clock) { gClock.store(clock ? clock : &SystemMillis, std::memory_order_relaxed); }

}  // namespace platform
