/*
 * Answers HTTP requests for reports on the running process. InstallProfilingPages gives four pages
 * routes of their own, while ServeIndex takes the prefix itself and finds heap, growth and threads
 * by name in a table that also fills its index. The CPU profile and the trace keep their request
 * waiting for a whole time window, so ParseSeconds bounds the window and OneAtATime admits one
 * request at a time to each of the two. HAVE_PROFILER decides at compile time whether the
 * gperftools pages do their work or reply 501.
 */
#include "server/server.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#if HAVE_PROFILER
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

#include "platform/file.hpp"
#include "server/symbolizer.hpp"
#include "server/thread_stats.hpp"

namespace server {
namespace {

using platform::http::ReplyError;
using platform::http::Request;
using platform::http::ResponseWriter;

// The trailing slash matters: ServeIndex cuts this many characters off the path to get a profile
// name, and the relative links of the index resolve below it.
constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr int64_t kMaxSeconds = 600;
constexpr int64_t kDefaultProfileSeconds = 30;
constexpr int64_t kDefaultTraceSeconds = 1;
constexpr auto kTracePeriod = std::chrono::milliseconds(10);
// The symbol page answers at most this many addresses in one request, and a reply of at most this
// many bytes: a name can be thousands of bytes long, so a small request could ask for a vast reply.
// google-pprof asks once for every distinct address of a profile, far fewer than this.
constexpr size_t kMaxSymbolAddresses = 65536;
constexpr size_t kMaxSymbolReplyBytes = size_t{16} << 20;

#if HAVE_PROFILER
constexpr bool kHaveProfiler = true;
#else
constexpr bool kHaveProfiler = false;
#endif

struct NamedProfile {
  std::string_view name;
  // Only adds a remark to the index row; the 501 reply comes from the serve function itself, so
  // the two must agree.
  bool needsProfiler;
  // Put into the page unescaped, so it must be valid HTML.
  std::string_view what;  // for the index
  void (*serve)(ResponseWriter&, const Request&);
};

void SetText(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
}

// Holds the one turn of a page that runs one request at a time (the profiler and the trace are
// process-wide); a request that finds the turn taken is refused.
class OneAtATime {
 public:
  // exchange sets the flag and returns its old value in one step, so of two requests arriving
  // together just one sees false and gets the turn.
  explicit OneAtATime(std::atomic<bool>& running)
      : running_(running), taken_(!running.exchange(true, std::memory_order_acq_rel)) {}
  // A refused request must leave the flag alone, or it would end the turn of the one still
  // running.
  ~OneAtATime() {
    if (taken_) running_.store(false, std::memory_order_release);
  }
  OneAtATime(const OneAtATime&) = delete;
  OneAtATime& operator=(const OneAtATime&) = delete;
  bool Taken() const { return taken_; }

 private:
  std::atomic<bool>& running_;
  const bool taken_;
};

#if !HAVE_PROFILER
void ReplyNoProfiler(ResponseWriter& w, std::string_view page) {
  ReplyError(w,
             fmt::format("{} is not available: this build has no profiler (it was built with a sanitizer, "
                         "which replaces tcmalloc and the CPU profiler)",
                         page),
             501);
}
#endif

// The `seconds` parameter: `fallback` when absent, not a number or not positive (as the profile
// tools expect), false when it is over the limit.
bool ParseSeconds(const Request& r, int64_t fallback, int64_t* seconds) {
  const std::string text = r.QueryValue("seconds");
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too big for int64_t leaves value at 0, so without this check it would pass for the
  // default instead of being refused. One too far below zero does take the default.
  if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-') return false;
  // The whole text must be a number: for a CPU profile "45" gives 45, while "10s", "0" and "-5"
  // give 30.
  if (ec != std::errc() || ptr != text.data() + text.size() || value <= 0) value = fallback;
  if (value > kMaxSeconds) return false;
  *seconds = value;
  return true;
}

void ReplySecondsTooLong(ResponseWriter& w, const Request& r) {
  ReplyError(w, fmt::format("seconds={} is over the limit of {} seconds", r.QueryValue("seconds"), kMaxSeconds),
             400);
}

void ServeCmdline(ResponseWriter& w, const Request&) {
  std::string args = platform::ReadWholeFile("/proc/self/cmdline").first;
  if (!args.empty() && args.back() == '\0') args.pop_back();  // arguments are joined, not ended, by NUL
  SetText(w);
  w.Write(args);
}

// Checks the length first, so that a refused length never takes the turn. The turn is then held
// until return, which covers the file clean-up as well as the sampling.
void ServeProfile(ResponseWriter& w, const Request& r) {
  int64_t seconds = 0;
  if (!ParseSeconds(r, kDefaultProfileSeconds, &seconds)) return ReplySecondsTooLong(w, r);
#if HAVE_PROFILER
  // The profiler is process-wide: one profile at a time.
  static std::atomic<bool> running{false};
  const OneAtATime turn(running);
  if (!turn.Taken()) {
    return ReplyError(w, "Could not enable CPU profiling: a CPU profile is already being taken", 500);
  }
  // The flag knows only of profiles started by this page; the profiler's own state also shows one
  // that was turned on elsewhere.
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) {
    return ReplyError(w, "Could not enable CPU profiling: the profiler is already running (CPUPROFILE?)", 500);
  }
  // The profiler writes to a file: a private directory keeps others from placing or reading it.
  const char* tmp = getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so dir holds the real name afterwards. An empty TMPDIR
  // counts as unset.
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cpuprofile.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return ReplyError(w, "Could not enable CPU profiling: cannot make a temporary directory", 500);
  }
  const std::string path = dir + "/profile";
  if (ProfilerStart(path.c_str()) == 0) {
    rmdir(dir.c_str());
    return ReplyError(w, "Could not enable CPU profiling: the profiler did not start", 500);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping comes before reading because it writes the buffered samples out to the file.
  ProfilerStop();
  std::string profile = platform::ReadWholeFile(path).first;
  unlink(path.c_str());
  rmdir(dir.c_str());
  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  w.WriteOwned(std::move(profile));
#else
  ReplyNoProfiler(w, "the CPU profile");
#endif
}

// An address that does not parse or has no known name gets no line, so the reply can have fewer
// lines than the request has addresses, and each line repeats its address. Without input the reply
// is the symbol count, also for a POST with an empty body.
void ServeSymbol(ResponseWriter& w, const Request& r) {
  SetText(w);
  const Symbolizer& symbols = Symbolizer::Get();
  // Addresses come as "0x1234+0x5678", in a POST body or in the query.
  const std::string_view input = r.method == "POST" ? std::string_view(r.body) : std::string_view(r.query);
  if (input.empty()) {
    w.Write(fmt::format("num_symbols: {}\n", symbols.Count()));
    return;
  }
  std::string out;
  size_t at = 0;
  size_t addresses = 0;
  while (at < input.size()) {
    // For "0x10+0x20" the first round takes positions 0 to 3 and goes on at 5. The second finds no
    // separator, ends at the size, 9, and moves on to 10, which ends the loop.
    const size_t end = std::min(input.find_first_of("+ \t\r\n", at), input.size());
    std::string_view token = input.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    // Counted before parsing, so malformed tokens use up the limit too; the 65537th turns the
    // whole reply into an error.
    if (++addresses > kMaxSymbolAddresses) {
      return ReplyError(w, fmt::format("too many addresses: at most {} in one request", kMaxSymbolAddresses), 413);
    }
    // from_chars in base 16 does not accept a 0x prefix. A bare "0x" leaves an empty token, which
    // is skipped below.
    if (token.starts_with("0x") || token.starts_with("0X")) token.remove_prefix(2);
    uint64_t pc = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), pc, 16);
    if (token.empty() || ec != std::errc() || ptr != token.data() + token.size()) continue;
    const std::string name = symbols.Lookup(static_cast<uintptr_t>(pc));
    if (name.empty()) continue;
    fmt::format_to(std::back_inserter(out), "{:#x}\t{}\n", pc, name);
    if (out.size() > kMaxSymbolReplyBytes) {
      return ReplyError(w,
                        fmt::format("the reply would be over {} bytes: ask for fewer addresses at a time",
                                    kMaxSymbolReplyBytes),
                        413);
    }
  }
  w.WriteOwned(std::move(out));
}

void ServeTrace(ResponseWriter& w, const Request& r) {
  int64_t seconds = 0;
  if (!ParseSeconds(r, kDefaultTraceSeconds, &seconds)) return ReplySecondsTooLong(w, r);
  // Each sample reads every thread of the process: one trace at a time, as with the CPU profile.
  static std::atomic<bool> running{false};
  // This flag is separate from the one in ServeProfile, so a trace and a CPU profile may overlap.
  const OneAtATime turn(running);
  if (!turn.Taken()) return ReplyError(w, "Could not enable tracing: a trace is already being taken", 500);
  // Blocks for about the whole window. One second at 10 ms gives 101 samples, as both ends are
  // sampled.
  std::string report = TraceThreads(std::chrono::seconds(seconds), kTracePeriod);
  SetText(w);
  w.WriteOwned(std::move(report));
}

void ServeThreads(ResponseWriter& w, const Request&) {
  std::string report = FormatThreads(ReadThreads());
  SetText(w);
  w.WriteOwned(std::move(report));
}

void ServeHeap(ResponseWriter& w, const Request&) {
#if HAVE_PROFILER
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  SetText(w);
  w.WriteOwned(std::move(sample));
#else
  ReplyNoProfiler(w, "the heap profile");
#endif
}

void ServeGrowth(ResponseWriter& w, const Request&) {
#if HAVE_PROFILER
  std::string stacks;
  MallocExtension::instance()->GetHeapGrowthStacks(&stacks);
  SetText(w);
  w.WriteOwned(std::move(stacks));
#else
  ReplyNoProfiler(w, "the heap growth profile");
#endif
}

// Serves both the lookup and the listing in ServeIndex: an entry added here is found and shown
// without a route of its own.
constexpr NamedProfile kNamedProfiles[] = {
    {"heap", true,
     "A sample of the memory in use, by the call stack that allocated it (tcmalloc's heap sample: "
     "start the process with TCMALLOC_SAMPLE_PARAMETER=524288 to sample one allocation per 512 KiB).",
     ServeHeap},
    {"growth", true, "The call stacks that made tcmalloc grow its heap, since the process started.", ServeGrowth},
    {"threads", false,
     "Every thread of the process with its name, its state (running, sleeping, in disk wait) and the "
     "CPU time it has used.",
     ServeThreads},
};

// substr throws if the path is shorter than the prefix, so this handler relies on being registered
// under kPrefix. Names must match exactly: "heap" is served, "heap/" gets 404.
void ServeIndex(ResponseWriter& w, const Request& r) {
  const std::string_view name = std::string_view(r.path).substr(kPrefix.size());
  if (!name.empty()) {
    for (const auto& profile : kNamedProfiles) {
      if (profile.name == name) return profile.serve(w, r);
    }
    return ReplyError(w, "Unknown profile", 404);
  }
  auto availability = [](bool needsProfiler) {
    return needsProfiler && !kHaveProfiler ? " <i>(not in this build: it has no profiler)</i>" : "";
  };
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n<style>td { padding: 0 1em 0.3em 0; vertical-align: top; "
      "}</style>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\nProfiles and pages of this process:\n<table>\n";
  for (const auto& profile : kNamedProfiles) {
    page += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td><td>{1}{2}</td></tr>\n", profile.name, profile.what,
                        availability(profile.needsProfiler));
  }
  page += fmt::format(
      "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of the process, its arguments "
      "separated by NUL bytes.</td></tr>\n"
      "<tr><td><a href=\"profile?seconds=10\">profile</a></td><td>A CPU profile (gperftools) over "
      "<code>seconds</code> seconds (default {0}, at most {1}); one at a time. Read it with "
      "google-pprof.{2}</td></tr>\n"
      "<tr><td><a href=\"symbol\">symbol</a></td><td>The symbol lookup that google-pprof uses: GET gives the "
      "number of symbols, POST of addresses joined by \"+\" gives each one's function.</td></tr>\n"
      "<tr><td><a href=\"trace?seconds=1\">trace</a></td><td>A thread activity trace: samples every thread "
      "every {3} ms for <code>seconds</code> seconds (default {4}, at most {1}) and shows, per thread, the CPU "
      "time it used and how often it was running, sleeping or in disk wait; busy and stuck threads show "
      "up here.</td></tr>\n"
      "</table>\n<p>From a shell: <code>google-pprof --text --seconds=10 "
      "http://127.0.0.1:6060/debug/pprof/profile</code> or <code>google-pprof --text "
      "http://127.0.0.1:6060/debug/pprof/heap</code>.</p>\n</body>\n</html>\n",
      kDefaultProfileSeconds, kMaxSeconds, availability(true), kTracePeriod.count(), kDefaultTraceSeconds);
  w.Write(page);
}

}  // namespace

// The named profiles get no route here, since ServeIndex dispatches them. A page added here also
// needs its row written by hand in ServeIndex.
void InstallProfilingPages(platform::http::Router& router) {
  router.Handle(std::string(kPrefix), ServeIndex);
  router.Handle("/debug/pprof/cmdline", ServeCmdline);
  router.Handle("/debug/pprof/profile", ServeProfile);
  router.Handle("/debug/pprof/symbol", ServeSymbol);
  router.Handle("/debug/pprof/trace", ServeTrace);
}

}  // namespace server
