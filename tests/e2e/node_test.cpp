// The node program's life: start-up console, log file, shutdown on a signal, start-up errors.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "node_env.hpp"

namespace e2e {
namespace {

// Holds the line feed too, so cutting size() bytes off the console tail leaves the start of the
// next line.
const std::string kShutdownLine = "收到信号推出程序\n";
// Used with regex_match, so a log line must fit from end to end, timestamp included.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d service:(CTest|WSServerService) is timeout,state:0)");

// Each call picks a new port, so a test must use one NodeSpec for both the cluster file and the
// banner. The node links to itself because StartBanner describes that case.
NodeSpec OneNode(std::vector<std::string> services = {"CTest", "WSServerService"}) {
  return {1, "node1", "127.0.0.1:" + std::to_string(FreePort()), std::move(services), {"node1"}};
}

// What follows the start-up part of the console: the shutdown line, then one "stopping..." per run
// loop and the watchdog's line, in any order.
void ExpectOrderlyStop(const std::string& tail, int runLoops) {
  ASSERT_TRUE(tail.starts_with(kShutdownLine)) << tail;
  ASSERT_TRUE(tail.ends_with("\n")) << tail;
  std::vector<std::string> got = Lines(tail.substr(kShutdownLine.size()));
  std::vector<std::string> want(runLoops, "stopping...");
  want.push_back("CheckServiceTimeTimeout stopping...");
  // The threads stop in no fixed order, so both lists are sorted. Duplicates stay, which makes the
  // number of "stopping..." lines count as well.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << tail;
}

// The parameter is the signal that ends the node.
class NodeStop : public ::testing::TestWithParam<int> {};

TEST_P(NodeStop, PrintsTablesLogsCTestAndStopsOrderly) {
  const NodeSpec node = OneNode();
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  const std::string banner = StartBanner(node);
  // The banner ends with its only <nil> line, so once that line is seen the whole start-up text
  // has arrived and can be compared exactly.
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout(), banner);
  // CTest sleeps in its OnRun while the watchdog's first pass runs.
  ASSERT_TRUE(WaitFile(*dir, "log.log", "service:CTest is timeout,state:0\n", kStartTimeout));

  p.Signal(GetParam());
  ASSERT_EQ(p.Wait(kExitTimeout), 0) << p.Stdout() << p.Stderr();
  const std::string out = p.Stdout();
  ASSERT_TRUE(out.starts_with(banner)) << out;
  // Two run loops, one for each service that OneNode hosts.
  ExpectOrderlyStop(out.substr(banner.size()), 2);
  EXPECT_EQ(p.Stderr(), "");

  const std::vector<std::string> log = Lines(*dir->Read("log.log"));
  // Exactly one CTest timeout may be logged over the node's whole life. WSServerService lines are
  // not counted; the check below only requires them to be well formed.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.ends_with(" service:CTest is timeout,state:0"); }),
            1);
  for (const auto& line : log) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Interrupt" : "Terminate"; });

// Stopping must happen once: a repeated shutdown or "stopping..." line would make the comparison
// at the end fail.
TEST(NodeProcess, SecondSignalWhileStoppingChangesNothing) {
  const NodeSpec node = OneNode();
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();
  // CTest's OnRun holds its run loop for a second after start, so Stop is still waiting when the
  // next signals come.
  p.Signal(SIGINT);
  // The first signal must have been handled before the next is sent, as a second SIGINT sent while
  // one is pending would merge with it.
  ASSERT_TRUE(p.WaitStdout(kShutdownLine, kExitTimeout));
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(kExitTimeout), 0) << p.Stdout();
  const std::string out = p.Stdout();
  ExpectOrderlyStop(out.substr(StartBanner(node).size()), 2);
}

TEST(NodeProcess, NodeHostingNothingRunsOnlyTheWatchdog) {
  // Node 7 is not in the file: id 0, no services, no links, a listener on a port the system picks.
  auto dir = NodeDir({OneNode()});
  ChildProcess p(kClusterNode, {"NodeId=7"}, dir->Path());
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(kExitTimeout), 0);
  const std::string out = p.Stdout();
  const size_t at = out.find("<nil>\n");
  ASSERT_NE(at, std::string::npos);
  // 6 is the length of "<nil>\n". The tail is found by searching because StartBanner does not
  // describe a node that is absent from the file.
  ExpectOrderlyStop(out.substr(at + 6), 0);
  // An empty string, unlike nullopt, shows that the log file was created but nothing was written
  // to it.
  EXPECT_EQ(dir->Read("log.log"), "");
}

// One bad command line: a label for failure messages, the arguments, and the exact console text,
// which has no line feed at its end.
struct StartError {
  const char* name;
  std::vector<std::string> args;
  std::string printed;
};

TEST(NodeProcess, UnusableNodeIdPrintsItsTextAndEndsWithStatusZero) {
  const StartError cases[] = {
      {"missing", {}, "param error not find NodeId=number"},
      {"no equals sign", {"NodeId"}, "param error not find NodeId=number"},
      {"other key", {"nodeid=1"}, "param error not find NodeId=number"},
      {"not a number", {"NodeId=abc"}, "ParseInt: parsing \"abc\": invalid syntax"},
      {"empty number", {"NodeId="}, "ParseInt: parsing \"\": invalid syntax"},
      {"out of range", {"NodeId=9223372036854775808"}, "ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  auto dir = NodeDir({OneNode()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p(kClusterNode, c.args, dir->Path());
    ASSERT_EQ(p.Wait(kExitTimeout), 0);
    EXPECT_EQ(p.Stdout(), c.printed);
    EXPECT_EQ(p.Stderr(), "");
    // The node must give up before it creates its log; the directory is shared by the cases, so a
    // file left by one would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(dir->Path() + "/log.log"));
  }
}

TEST(NodeProcess, UnreadableClusterFilePrintsItsTextTwice) {
  {
    SCOPED_TRACE("missing file");
    TempDir dir;
    ChildProcess p(kClusterNode, {"NodeId=1"}, dir.Path());
    ASSERT_EQ(p.Wait(kExitTimeout), 0);
    // The system's own error text is asked for here, so the expectation does not depend on the C
    // library's wording.
    const std::string text = std::string("open ./config/cluster.json: ") + std::strerror(ENOENT);
    EXPECT_EQ(p.Stdout(), text + text);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/log.log"));
  }
  {
    SCOPED_TRACE("malformed file");
    TempDir dir;
    dir.Write("config/cluster.json", "{\"NodeList\": [");
    ChildProcess p(kClusterNode, {"NodeId=1"}, dir.Path());
    ASSERT_EQ(p.Wait(kExitTimeout), 0);
    const std::string out = p.Stdout();
    ASSERT_FALSE(out.empty());
    // The parser's wording is not fixed here, so the output is cut in half instead: an even length
    // and equal halves mean one text printed twice with nothing between.
    ASSERT_EQ(out.size() % 2, 0u) << out;
    EXPECT_EQ(out.substr(0, out.size() / 2), out.substr(out.size() / 2));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/log.log"));
  }
}

TEST(NodeProcess, LogFileThatCannotBeCreatedEndsWithStatusOne) {
  const NodeSpec node = OneNode();
  auto dir = NodeDir({node});
  // A directory in the log's place makes opening it for writing fail, even for a privileged user.
  std::filesystem::create_directory(dir->Path() + "/log.log");
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_EQ(p.Wait(kExitTimeout), 1);
  const std::string banner = StartBanner(node);
  // Dropping the 6 bytes of "<nil>\n" leaves the three table lines, which shows that the log is
  // opened after the tables are printed.
  EXPECT_EQ(p.Stdout(), banner.substr(0, banner.size() - 6));  // the tables, no ping registration
  EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open file error\n)")))
      << p.Stderr();
}

TEST(NodeProcess, TakenProfilingPortIsOneStandardErrorLineAndTheNodeRunsOn) {
  // Hold 127.0.0.1:6060 ourselves (if someone else already does, it is taken all the same).
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6060);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind is accepted, because it means that another process holds the port and the node
  // will meet the same conflict.
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(holder, 1);

  const NodeSpec node = OneNode();
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_TRUE(p.WaitStderr("\n", kStartTimeout));
  // The dot does not match a line feed, so this accepts exactly one line, which has to mention the
  // port.
  EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*6060.*\n)")))
      << p.Stderr();
  // The WebSocket listener serves the same router, profiling pages included.
  const HttpReply r = HttpFetch(1314, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  // The arguments are separated by zero bytes. The length 9 (one zero byte and 8 characters) is
  // given because a plain literal would end at its first byte; the leading zero proves that
  // NodeId=1 is a whole argument.
  EXPECT_TRUE(r.body.ends_with(std::string("\0NodeId=1", 9))) << r.body;
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout));
  EXPECT_EQ(p.Stdout(), StartBanner(node));

  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(kExitTimeout), 0);
  ExpectOrderlyStop(p.Stdout().substr(StartBanner(node).size()), 2);
  // Counted again after the exit, so that neither running nor stopping has added to standard
  // error.
  EXPECT_EQ(Lines(p.Stderr()).size(), 1u) << p.Stderr();
  ::close(holder);
}

}  // namespace
}  // namespace e2e
