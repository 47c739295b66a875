/*
 * Reports on the threads of this process from their stat files under /proc/self/task. ReadThreads
 * takes one snapshot, which FormatThreads turns into a table; TraceThreads takes many and reduces
 * them to one row per thread. CPU time stays in clock ticks until it is printed, when
 * TicksToMillis converts it. Only the tick rate is kept between calls.
 */
#include "server/thread_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/file.hpp"

namespace server {
namespace {

// The entries "." and ".." drop out because they do not parse as numbers. A directory that cannot
// be opened gives an empty list. readdir promises no order, hence the sort.
std::vector<int64_t> TaskIds() {
  std::vector<int64_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    int64_t id = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    if (auto [ptr, ec] = std::from_chars(name, end, id); ec == std::errc() && ptr == end) ids.push_back(id);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads one thread's stat file: its name, state and CPU ticks. False when the thread is gone.
bool ReadStat(int64_t tid, ThreadStat* out) {
  const std::string stat = platform::ReadWholeFile("/proc/self/task/" + std::to_string(tid) + "/stat").first;
  // "tid (name) state ppid ...": the name may hold blanks and parentheses, so it ends at the last ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  // For "42 (a) b) S 1" open is 3 and close is 8, so the name is "a) b" and the state starts at
  // close + 2 = 10. The last test keeps that position inside the text.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
    return false;
  }
  out->tid = tid;
  out->name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> rest;
  for (std::string field; fields >> field && rest.size() < 13;) rest.push_back(field);
  if (rest.size() < 13) return false;
  out->state = rest[0].empty() ? '?' : rest[0][0];
  // Fields 14 and 15 of the file (utime, stime) are the 12th and 13th after the name.
  uint64_t user = 0;
  uint64_t system = 0;
  std::from_chars(rest[11].data(), rest[11].data() + rest[11].size(), user);
  std::from_chars(rest[12].data(), rest[12].data() + rest[12].size(), system);
  out->cpuTicks = user + system;
  return true;
}

std::string StateText(char state) {
  switch (state) {
    case 'R': return "R (running)";
    case 'S': return "S (sleeping)";
    case 'D': return "D (disk sleep)";
    case 'T': return "T (stopped)";
    case 't': return "t (tracing stop)";
    case 'Z': return "Z (zombie)";
    case 'X': return "X (dead)";
    case 'I': return "I (idle)";
    default: return std::string(1, state);
  }
}

double TicksToMillis(uint64_t ticks) {
  // Asked for once and kept; at 100 ticks a second, 250 ticks are 2500 ms.
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  return perSecond > 0 ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(perSecond) : 0.0;
}

}  // namespace

std::vector<ThreadStat> ReadThreads() {
  std::vector<ThreadStat> threads;
  for (int64_t tid : TaskIds()) {
    ThreadStat stat;
    if (!ReadStat(tid, &stat)) continue;
    stat.stateText = StateText(stat.state);
    threads.push_back(std::move(stat));
  }
  return threads;
}

std::string FormatThreads(const std::vector<ThreadStat>& threads) {
  std::string out = fmt::format("threads: {}\n\n{:<8} {:<16} {:<18} {:>10}\n", threads.size(), "tid", "name",
                                "state", "cpu_ms");
  for (const auto& t : threads) {
    out += fmt::format("{:<8} {:<16} {:<18} {:>10.0f}\n", t.tid, t.name, t.stateText, TicksToMillis(t.cpuTicks));
  }
  return out;
}

// Blocks the caller for about the window. The period must be positive, or the loop would never
// end.
std::string TraceThreads(std::chrono::milliseconds window, std::chrono::milliseconds period) {
  struct Track {
    std::string name;
    uint64_t firstTicks = 0;
    uint64_t lastTicks = 0;
    int firstSample = 0;
    int lastSample = 0;
    std::map<char, int> states;
  };
  std::map<int64_t, Track> tracks;
  const auto start = std::chrono::steady_clock::now();
  int samples = 0;
  // Deadlines are counted from start, so the time spent reading does not add up; a round whose
  // deadline has passed begins without a pause.
  for (auto next = start; next <= start + window; next += period) {
    std::this_thread::sleep_until(next);
    for (const auto& t : ReadThreads()) {
      auto [it, added] = tracks.try_emplace(t.tid);
      Track& track = it->second;
      // The first sighting sets the baseline: CPU time used before it is not counted, and a thread
      // seen once shows 0.
      if (added) {
        track.firstTicks = t.cpuTicks;
        track.firstSample = samples;
      }
      track.name = t.name;
      track.lastTicks = t.cpuTicks;
      track.lastSample = samples;
      ++track.states[t.state];
    }
    ++samples;
  }
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::vector<std::pair<int64_t, const Track*>> order;
  // The pointers stay valid because tracks is not changed any more. Threads with equal CPU time
  // keep the map's ascending tid order through the stable sort.
  for (const auto& [tid, track] : tracks) order.emplace_back(tid, &track);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->lastTicks - a.second->firstTicks > b.second->lastTicks - b.second->firstTicks;
  });

  std::string out = fmt::format(
      "thread activity over {:.0f} ms: {} samples, one every {} ms\n"
      "cpu_ms: CPU time used in the window; the state columns: share of the samples that found the\n"
      "thread running (R), sleeping (S), in disk wait (D) or otherwise; seen: the samples in which\n"
      "the thread existed (fewer when it started or ended during the window)\n\n"
      "{:<8} {:<16} {:>8} {:>6} {:>6} {:>6} {:>6} {:>6} {:>6}\n",
      elapsedMs, samples, period.count(), "tid", "name", "cpu_ms", "cpu%", "R%", "S%", "D%", "other%", "seen");
  for (const auto& [tid, track] : order) {
    // Ends up at least 1, as a track is made together with its first state count. A thread found
    // running in 10 of its 50 samples gets R% 20.0, however many samples the trace took.
    int seen = 0;
    for (const auto& [state, count] : track->states) seen += count;
    auto share = [&](char state) {
      const auto it = track->states.find(state);
      return it == track->states.end() ? 0.0 : 100.0 * it->second / seen;
    };
    const double other = 100.0 - share('R') - share('S') - share('D');
    const double cpuMs = TicksToMillis(track->lastTicks - track->firstTicks);
    // Rounding can leave a tiny or negative rest, which is printed as 0.0. cpu% is relative to the
    // whole trace, not to the thread's own lifetime: 500 ms out of 1000 gives 50.0.
    out += fmt::format("{:<8} {:<16} {:>8.0f} {:>6.1f} {:>6.1f} {:>6.1f} {:>6.1f} {:>6.1f} {:>6}\n", tid,
                       track->name, cpuMs, elapsedMs > 0 ? 100.0 * cpuMs / elapsedMs : 0.0, share('R'), share('S'),
                       share('D'), other < 0.05 ? 0.0 : other, seen);
  }
  return out;
}

}  // namespace server
