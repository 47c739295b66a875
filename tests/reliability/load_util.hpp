#pragma once
// Helpers of the load tests: the process's resident memory, the descriptor limit, and counts that
// a run may scale down through the environment.

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace loadtest {

// Resident set size of this process, in KiB (VmRSS of /proc/self/status); 0 when unknown.
inline int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      int64_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in force.
inline uint64_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  (void)::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// The count `name` from the environment (for a quicker local run), else `fallback`.
inline int64_t Count(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int64_t n = std::atoll(v);
  return n > 0 ? n : fallback;
}

}  // namespace loadtest
