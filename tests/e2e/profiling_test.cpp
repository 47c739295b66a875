// The profiling listener on 127.0.0.1:6060, serving the process-wide router.

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "node_env.hpp"

namespace e2e {
namespace {

// Reads one 8-byte word in the host's byte order; index 3 covers bytes 24 to 31. The copy through
// memcpy avoids a misaligned read from the string's buffer. Nothing is bounds-checked here, so the
// caller must first make sure the body holds (index + 1) * 8 bytes.
uint64_t Word(const std::string& bytes, size_t index) {
  uint64_t w = 0;
  std::memcpy(&w, bytes.data() + index * sizeof w, sizeof w);
  return w;
}

TEST(NodeProfiling, ServesTheProfilingPagesAndTheSharedRouter) {
  const NodeSpec node{1, "node1", "127.0.0.1:" + std::to_string(FreePort()), {"CTest", "WSServerService"}, {"node1"}};
  auto dir = NodeDir({node});
  // With heap sampling on, tcmalloc's heap sample holds data rather than a warning.
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path(), {"TCMALLOC_SAMPLE_PARAMETER=524288"});
  // The fetches below need a running node, so a start that never prints this line ends the test
  // here.
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();

  {
    SCOPED_TRACE("index");
    const HttpReply r = HttpFetch(6060, "GET", "/debug/pprof/");
    // A transport failure ends the test here, since the later fetches go to the same listener.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    for (const char* link : {"cmdline", "profile", "symbol", "trace", "heap", "threads"}) {
      EXPECT_NE(r.body.find(link), std::string::npos) << link;
    }
  }
  {
    SCOPED_TRACE("cmdline");
    const HttpReply r = HttpFetch(6060, "GET", "/debug/pprof/cmdline");
    EXPECT_EQ(r.status, 200);
    // The explicit length 9 keeps the leading NUL: one separator plus the eight characters of
    // NodeId=1. Built without a length, the string would stop at the NUL and be empty.
    EXPECT_EQ(r.body, kClusterNode + std::string("\0NodeId=1", 9));
  }
  {
    SCOPED_TRACE("symbol");
    const HttpReply r = HttpFetch(6060, "GET", "/debug/pprof/symbol");
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.body.starts_with("num_symbols: ")) << r.body;
    EXPECT_TRUE(r.body.ends_with("\n"));
    EXPECT_NE(r.body, "num_symbols: 0\n");
  }
  {
    SCOPED_TRACE("heap");
    const HttpReply r = HttpFetch(6060, "GET", "/debug/pprof/heap");
    if (kHaveProfiler) {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body.starts_with("heap profile:")) << r.body.substr(0, 400);
      EXPECT_NE(r.body.find("\nMAPPED_LIBRARIES:\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 501);
      EXPECT_NE(r.body.find("no profiler"), std::string::npos) << r.body;
    }
  }
  {
    SCOPED_TRACE("profile");
    const HttpReply r = HttpFetch(6060, "GET", "/debug/pprof/profile?seconds=1");
    if (kHaveProfiler) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.contentType, "application/octet-stream");
      // The CPU profile's binary header: words 0, 3 (header size), 0 (version), the sampling
      // period, 0.
      ASSERT_GE(r.body.size(), 5 * sizeof(uint64_t));
      EXPECT_EQ(Word(r.body, 0), 0u);
      EXPECT_EQ(Word(r.body, 1), 3u);
      EXPECT_EQ(Word(r.body, 2), 0u);
      // The period depends on the sampling rate, so it only has to be non-zero. Its bytes lie
      // inside the 40 checked above.
      EXPECT_GT(Word(r.body, 3), 0u);
    } else {
      EXPECT_EQ(r.status, 501);
      EXPECT_NE(r.body.find("no profiler"), std::string::npos) << r.body;
    }
  }
  {
    SCOPED_TRACE("the WebSocket path and unknown paths on the profiling listener");
    const HttpReply ws = HttpFetch(6060, "GET", "/ws");
    // A 400 instead of a 404 shows that the path is installed on this router and that its handler
    // refused a plain GET.
    EXPECT_EQ(ws.status, 400);
    EXPECT_EQ(ws.body, "Could not open websocket connection\n");
    const HttpReply unknown = HttpFetch(6060, "GET", "/nothing/here");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "404 page not found\n");
  }

  p.Signal(SIGTERM);
  // Status 0 means the node handled the signal and left by itself; a process killed by SIGTERM
  // would give -SIGTERM.
  EXPECT_EQ(p.Wait(kExitTimeout), 0);
}

}  // namespace
}  // namespace e2e
