#pragma once
// Internal to platform. Spin-waiting: the pause of a spin loop, and a poll bounded in time.

#include <chrono>
#include <thread>

namespace platform::internal {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` for up to `limit` and returns its last answer. The clock is read every few polls
// only: a pause lasts from a few to some tens of nanoseconds, depending on the processor. After the
// first few microseconds the poller also yields now and then: when the processors are all taken,
// the thread it waits for may be queued behind it (64 callers on the pipe, held to 4 processors:
// as fast, on about half the processor time); when they are not, a yield returns at once.
template <class Ready>
bool SpinFor(std::chrono::nanoseconds limit, Ready&& ready) {
  if (ready()) return true;
  if (limit.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    CpuRelax();
    if (ready()) return true;
    if ((i & 15) == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (i >= 256) std::this_thread::yield();
    }
  }
}

}  // namespace platform::internal
