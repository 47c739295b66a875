#pragma once
// Internal to server. The process's threads as /proc tells them, for the "threads" and "trace"
// profiling pages.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace server {

struct ThreadStat {
  int64_t tid = 0;
  std::string name;      // the thread's name as the kernel has it (at most 15 bytes)
  char state = '?';      // R running, S sleeping, D disk wait, T stopped, Z zombie, ...
  std::string stateText; // "S (sleeping)"
  uint64_t cpuTicks = 0; // user plus system time, in clock ticks
};

// Every thread of this process now; threads that end while being read are left out.
std::vector<ThreadStat> ReadThreads();

// The "threads" page: one line per thread with its id, name, state and CPU time.
std::string FormatThreads(const std::vector<ThreadStat>& threads);

// The "trace" page: samples every thread's state each `period` for `window` (blocking that long)
// and reports, per thread, the CPU time it used and how its samples split between states.
std::string TraceThreads(std::chrono::milliseconds window, std::chrono::milliseconds period);

}  // namespace server
