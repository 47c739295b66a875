// The bootstrap's service setup and its stop, through a small program built on it.

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "node_env.hpp"

namespace e2e {
namespace {

struct SetupCase {
  const char* name;
  std::vector<std::string> hosted;
  std::string heard;  // printed between the tables and the ping registration's "<nil>"
  int runLoops;
};

TEST(Bootstrap, HostedServicesHearOfEveryOtherOfferedServiceAndOnlyTheyRun) {
  const SetupCase cases[] = {
      // Alpha#1 and Alpha#3 share a name: neither hears of the other, nor of itself; the second
      // replaces the first in the registry. Beta is not hosted and hears of nothing.
      {"one of two names hosted", {"Alpha"},
       "Alpha#1 hears Beta#2\nAlpha#3 hears Beta#2\nregistry Alpha:3 Beta:none\n", 1},
      {"nothing hosted", {"Gamma"}, "registry Alpha:none Beta:none\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = NodeDir({{1, "node1", "127.0.0.1:" + std::to_string(FreePort()), c.hosted, {}}});
    ChildProcess p(kSetupProbe, {"NodeId=1", "run"}, dir->Path());
    ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout() << p.Stderr();
    const std::string out = p.Stdout();
    const size_t tables = out.find(c.heard);
    ASSERT_NE(tables, std::string::npos) << out;
    EXPECT_EQ(out.substr(tables), c.heard + "<nil>\n");

    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(kExitTimeout), 0) << p.Stdout() << p.Stderr();
    std::vector<std::string> stop = Lines(p.Stdout().substr(out.size()));
    ASSERT_FALSE(stop.empty());
    EXPECT_EQ(stop.front(), "收到信号推出程序");
    std::vector<std::string> want(c.runLoops, "stopping...");
    want.push_back("CheckServiceTimeTimeout stopping...");
    stop.erase(stop.begin());
    std::sort(stop.begin(), stop.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stop, want);
  }
}

TEST(Bootstrap, SignalBeforeInitEndsTheProcessAtOnce) {
  auto dir = NodeDir({{1, "node1", "127.0.0.1:" + std::to_string(FreePort()), {"Alpha"}, {}}});
  ChildProcess p(kSetupProbe, {"NodeId=1", "early"}, dir->Path());
  EXPECT_EQ(p.Wait(kExitTimeout), -SIGTERM);
  EXPECT_EQ(p.Stdout().find("survived"), std::string::npos);
  EXPECT_EQ(p.Stdout().find("收到信号推出程序"), std::string::npos);
}

}  // namespace
}  // namespace e2e
