#pragma once
// Internal to platform. The pause of a spin-wait loop: cheap for the core's sibling, no system call.

#include <thread>

namespace platform::internal {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace platform::internal
