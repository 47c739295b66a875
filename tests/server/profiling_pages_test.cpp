#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "tests/platform/http_test_client.hpp"

namespace {

using testhttp::RawConn;

#if HAVE_PROFILER
constexpr bool kHaveProfiler = true;
#else
constexpr bool kHaveProfiler = false;
#endif

// A function whose demangled name runs to hundreds of bytes, so that asking for it many times asks
// for a large reply.
using LongNamedMap = std::map<std::string, std::vector<std::map<std::string, std::vector<std::string>>>>;
volatile int g_longNamedSink = 0;
template <class... T>
[[gnu::noinline]] void LongNamed() {
  g_longNamedSink = 7919 * static_cast<int>(sizeof...(T));
}

// The profiling pages on their own router and a free loopback port.
class ProfilingPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new platform::http::Router;  // kept until exit: connections may outlive a test
    server::InstallProfilingPages(*router_);
    server_ = new platform::http::Server(router_);
    // Port 0 asks the system for a free port, which Addr() then reports to Fetch. Listen comes
    // before the serving thread starts, and a failure here returns from the setup without starting
    // it.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    std::thread([] { (void)server_->Serve(); }).detach();  // serves until the process ends
  }

  // Opens a new connection for each request, so tests share no connection state. Content-Length is
  // sent just for a non-empty body: "abc" adds "Content-Length: 3". The send is checked with
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  static testhttp::Response Fetch(const std::string& method, const std::string& target, const std::string& body = "") {
    RawConn conn(server_->Addr());
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    EXPECT_TRUE(conn.Send(request));
    return conn.ReadResponse();
  }
  static testhttp::Response Get(const std::string& target) { return Fetch("GET", target); }

  // Two GETs of `target` sent before either is answered, for the pages that run one at a time:
  // the answer that was not refused with 500 first, the other second.
  static std::pair<testhttp::Response, testhttp::Response> Overlapping(const std::string& target) {
    RawConn a(server_->Addr());
    RawConn b(server_->Addr());
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
    EXPECT_TRUE(a.Send(request));
    EXPECT_TRUE(b.Send(request));
    testhttp::Response first = a.ReadResponse();
    testhttp::Response second = b.ReadResponse();
    if (first.message.result_int() == 500) std::swap(first, second);
    return {std::move(first), std::move(second)};
  }

  static inline platform::http::Router* router_ = nullptr;
  static inline platform::http::Server* server_ = nullptr;
};

TEST_F(ProfilingPages, IndexLinksEveryPage) {
  const auto response = Get("/debug/pprof/");
  ASSERT_EQ(response.message.result_int(), 200);
  EXPECT_EQ(response.message["Content-Type"], "text/html; charset=utf-8");
  const std::string& page = response.message.body();
  for (const char* link : {"href=\"heap\"", "href=\"growth\"", "href=\"threads\"", "href=\"cmdline\"",
                           "href=\"profile?seconds=10\"", "href=\"symbol\"", "href=\"trace?seconds=1\""}) {
    EXPECT_NE(page.find(link), std::string::npos) << link;
  }
  // Compares two booleans: the notice must be absent when the profiler is built in and present
  // when it is not.
  EXPECT_EQ(page.find("no profiler") == std::string::npos, kHaveProfiler);
}

TEST_F(ProfilingPages, UnknownProfileIsNotFound) {
  const auto response = Get("/debug/pprof/nothing");
  EXPECT_EQ(response.message.result_int(), 404);
  EXPECT_EQ(response.message.body(), "Unknown profile\n");
}

TEST_F(ProfilingPages, CmdlineJoinsTheArgumentsWithNul) {
  const auto response = Get("/debug/pprof/cmdline");
  ASSERT_EQ(response.message.result_int(), 200);
  const std::string& args = response.message.body();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses around the first argument keep this line from being parsed as a function
  // declaration.
  std::string own((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  own.pop_back();  // the kernel ends every argument with NUL; the page only separates them
  EXPECT_EQ(args, own);
  EXPECT_NE(args.find("server_tests"), std::string::npos);
}

TEST_F(ProfilingPages, SymbolCountsAndNamesAddresses) {
  const auto count = Get("/debug/pprof/symbol");
  ASSERT_EQ(count.message.result_int(), 200);
  EXPECT_TRUE(count.message.body().starts_with("num_symbols: ")) << count.message.body();
  EXPECT_NE(count.message.body(), "num_symbols: 0\n");

  // Function addresses taken at run time, so the test holds wherever the loader places the program
  // and its libraries.
  const auto install = reinterpret_cast<uintptr_t>(&server::InstallProfilingPages);
  const auto copy = reinterpret_cast<uintptr_t>(&::getpid);  // in a shared library
  // Four entries joined by "+": an address one byte inside a function, the entry of a library
  // function, an address that belongs to nothing, and text that is not hexadecimal. With the
  // function at 0x4010 the first entry is 0x4011, and its answer line must repeat 0x4011, not the
  // function's start.
  const std::string posted = fmt::format("{:#x}+{:#x}+0x1+zz", install + 1, copy);
  const auto names = Fetch("POST", "/debug/pprof/symbol", posted);
  ASSERT_EQ(names.message.result_int(), 200);
  const std::string& body = names.message.body();
  EXPECT_NE(body.find(fmt::format("{:#x}\tserver::InstallProfilingPages(platform::http::Router&)\n", install + 1)),
            std::string::npos)
      << body;
  // Only the address and the tab are compared, because the C library may give the same address
  // another name.
  EXPECT_NE(body.find(fmt::format("{:#x}\t", copy)), std::string::npos) << body;
  // The tab ends the address, so a longer one that merely begins with 0x1 does not match.
  EXPECT_EQ(body.find("0x1\t"), std::string::npos) << body;
}

TEST_F(ProfilingPages, SymbolBoundsTheAddressesAndTheReply) {
  // Unknown addresses are cheap to answer: only their number is bounded.
  auto repeated = [](const std::string& address, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += (i == 0 ? "" : "+") + address;
    return out;
  };
  const auto most = Fetch("POST", "/debug/pprof/symbol", repeated("0x1", 65536));
  EXPECT_EQ(most.message.result_int(), 200);
  EXPECT_EQ(most.message.body(), "");
  const auto tooMany = Fetch("POST", "/debug/pprof/symbol", repeated("0x1", 65537) + "++");
  EXPECT_EQ(tooMany.message.result_int(), 413);
  EXPECT_EQ(tooMany.message.body(), "too many addresses: at most 65536 in one request\n");

  // One long name asked for again and again: the reply would be far larger than the request.
  auto* fn = &LongNamed<LongNamedMap, LongNamedMap, LongNamedMap>;
  const std::string address = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(fn) + 1);
  const auto once = Fetch("POST", "/debug/pprof/symbol", address);
  ASSERT_EQ(once.message.result_int(), 200);
  const size_t line = once.message.body().size();
  ASSERT_GT(line, 400u) << once.message.body();
  const size_t times = (size_t{16} << 20) / line + 1;
  ASSERT_LE(times, 65536u);
  const auto tooLarge = Fetch("POST", "/debug/pprof/symbol", repeated(address, times));
  EXPECT_EQ(tooLarge.message.result_int(), 413);
  EXPECT_EQ(tooLarge.message.body(),
            "the reply would be over 16777216 bytes: ask for fewer addresses at a time\n");
  const auto fits = Fetch("POST", "/debug/pprof/symbol", repeated(address, times - 1));
  EXPECT_EQ(fits.message.result_int(), 200);
  EXPECT_EQ(fits.message.body().size(), (times - 1) * line);
}

TEST_F(ProfilingPages, ThreadsListsNamedThreads) {
  const auto response = Get("/debug/pprof/threads");
  ASSERT_EQ(response.message.result_int(), 200);
  const std::string& body = response.message.body();
  EXPECT_TRUE(body.starts_with("threads: ")) << body;
  // Some I/O thread read this request, so it has named itself; another may not have started yet.
  EXPECT_NE(body.find("io:"), std::string::npos) << body;
  EXPECT_NE(body.find("http-handler"), std::string::npos) << body;
  EXPECT_NE(body.find("(sleeping)"), std::string::npos) << body;
}

TEST_F(ProfilingPages, TraceReportsThreadActivity) {
  const auto response = Get("/debug/pprof/trace?seconds=1");
  ASSERT_EQ(response.message.result_int(), 200);
  const std::string& body = response.message.body();
  EXPECT_TRUE(body.starts_with("thread activity over ")) << body;
  EXPECT_NE(body.find("http-handler"), std::string::npos) << body;
  EXPECT_EQ(Get("/debug/pprof/trace?seconds=601").message.result_int(), 400);
}

TEST_F(ProfilingPages, TraceRunsOneAtATime) {
  // Two overlapping traces: whichever starts second is refused, as a second CPU profile is.
  const auto [taken, refused] = Overlapping("/debug/pprof/trace?seconds=2");
  EXPECT_EQ(taken.message.result_int(), 200);
  EXPECT_TRUE(taken.message.body().starts_with("thread activity over ")) << taken.message.body();
  EXPECT_EQ(refused.message.result_int(), 500);
  EXPECT_EQ(refused.message.body(), "Could not enable tracing: a trace is already being taken\n");
  // Once it has ended, the next one runs.
  EXPECT_EQ(Get("/debug/pprof/trace?seconds=1").message.result_int(), 200);
}

TEST_F(ProfilingPages, HeapIsTcmallocsSample) {
  // 64 blocks of 64 KiB make 4 MiB, eight times the 524288-byte sampling period checked below, and
  // they stay allocated while the page is fetched.
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 64; ++i) kept.push_back(std::make_unique<char[]>(64 * 1024));
  const auto response = Get("/debug/pprof/heap");
  if (!kHaveProfiler) {
    EXPECT_EQ(response.message.result_int(), 501);
    EXPECT_NE(response.message.body().find("this build has no profiler"), std::string::npos);
    return;
  }
  ASSERT_EQ(response.message.result_int(), 200);
  const std::string& body = response.message.body();
  // The header that google-pprof reads, with the sampling period set by TCMALLOC_SAMPLE_PARAMETER.
  EXPECT_TRUE(body.starts_with("heap profile: ")) << body.substr(0, 300);
  EXPECT_NE(body.find("@ heap_v2/524288"), std::string::npos) << body.substr(0, 300);
  EXPECT_NE(body.find("MAPPED_LIBRARIES:"), std::string::npos);
}

TEST_F(ProfilingPages, ProfileIsAGperftoolsCpuProfile) {
  // Keep a CPU busy so that the profile has samples.
  std::atomic<bool> stop{false};
  std::thread burner([&] {
    // volatile keeps the compiler from dropping arithmetic whose result nobody reads.
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x * 31 + 7;
  });
  const auto response = Get("/debug/pprof/profile?seconds=1");
  // The thread is stopped and joined before any early return or ASSERT below; destroying a
  // std::thread that is still joinable would end the process.
  stop = true;
  burner.join();
  if (!kHaveProfiler) {
    EXPECT_EQ(response.message.result_int(), 501);
    EXPECT_NE(response.message.body().find("this build has no profiler"), std::string::npos);
    return;
  }
  ASSERT_EQ(response.message.result_int(), 200);
  EXPECT_EQ(response.message["Content-Type"], "application/octet-stream");
  const std::string& body = response.message.body();
  // The legacy CPU profile header: five machine words 0, 3, 0, sampling period in microseconds, 0.
  ASSERT_GE(body.size(), 5 * sizeof(uintptr_t));
  // Copied out with memcpy because the body is a char buffer with no promise of alignment for
  // machine words. The size check above keeps the copy inside the body: 40 bytes where a word has
  // 8.
  uintptr_t header[5];
  std::memcpy(header, body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // Followed, after the samples, by the process's memory map.
  EXPECT_NE(body.find("server_tests"), std::string::npos);
}

TEST_F(ProfilingPages, ProfileRefusesTooLongAndConcurrentRuns) {
  const auto tooLong = Get("/debug/pprof/profile?seconds=601");
  EXPECT_EQ(tooLong.message.result_int(), 400);
  EXPECT_EQ(tooLong.message.body(), "seconds=601 is over the limit of 600 seconds\n");
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=99999999999999999999").message.result_int(), 400);
  if (!kHaveProfiler) return;

  // Two overlapping profiles: whichever starts second is refused.
  const auto [taken, refused] = Overlapping("/debug/pprof/profile?seconds=2");
  EXPECT_EQ(taken.message.result_int(), 200);
  EXPECT_EQ(refused.message.result_int(), 500);
  EXPECT_EQ(refused.message.body(), "Could not enable CPU profiling: a CPU profile is already being taken\n");
}

}  // namespace
