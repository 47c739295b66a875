#pragma once
// Public. The wall clock in milliseconds since the Unix epoch, replaceable by tests.

#include <cstdint>

namespace platform {

using ClockFn = int64_t (*)();

// The wall clock's nanoseconds since the Unix epoch divided by 1,000,000, truncated toward zero.
// Thread-safe; reads the clock that SetClockForTest installed, if any.
int64_t NowMillis();

// Replaces the clock for every caller (nullptr restores the system clock). For tests only.
void SetClockForTest(ClockFn clock);

}  // namespace platform
