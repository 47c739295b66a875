// Remote calls of "CTest.RPC_LogTicker2" between two nodes, and from a node to itself.

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "node_env.hpp"

namespace e2e {
namespace {

// The "result ..." lines of a call probe's console.
std::vector<std::string> Results(const std::string& out) {
  std::vector<std::string> results;
  for (const auto& line : Lines(out)) {
    // Other console output of the node is dropped, so the tests compare only what the probe
    // printed for its addresses.
    if (line.starts_with("result ")) results.push_back(line);
  }
  return results;
}

// Node 1 hosts CTest and node 2 hosts nothing but links to node1, so a correct reply in node 2
// must have come from the other process.
TEST(NodeCall, CallFromOneNodeReachesTheOtherAndReturnsTheSameRecord) {
  const std::vector<NodeSpec> nodes = {
      {1, "node1", "127.0.0.1:" + std::to_string(FreePort()), {"CTest"}, {}},
      {2, "node2", "127.0.0.1:" + std::to_string(FreePort()), {}, {"node1"}},
  };
  auto serverDir = NodeDir(nodes);
  ChildProcess server(kClusterNode, {"NodeId=1"}, serverDir->Path());
  // The server is up before the caller starts; the probe's own retries then only have to cover the
  // making of the link.
  ASSERT_TRUE(server.WaitStdout("<nil>\n", kStartTimeout)) << server.Stdout();

  auto callerDir = NodeDir(nodes);
  // The same method is addressed without and with the node name, and each address gives one result
  // line.
  ChildProcess caller(kCallProbe, {"NodeId=2", "CTest.RPC_LogTicker2", "node1.CTest.RPC_LogTicker2"},
                      callerDir->Path());
  ASSERT_EQ(caller.Wait(kExitTimeout), 0) << caller.Stdout() << caller.Stderr();
  EXPECT_EQ(Results(caller.Stdout()),
            (std::vector<std::string>{"result <nil> reply 5,6,x", "result <nil> reply 5,6,x"}))
      << caller.Stdout();

  // A clean exit on the signal also shows that the server survived the calls.
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(kExitTimeout), 0);
}

// The node lists itself in its links, and "host" makes the probe set up its own CTest, so a single
// process is both caller and callee.
TEST(NodeCall, CallToTheNodesOwnServiceGoesThroughItsInMemoryLink) {
  const std::vector<NodeSpec> nodes = {
      {1, "node1", "127.0.0.1:" + std::to_string(FreePort()), {"CTest"}, {"node1"}},
  };
  auto dir = NodeDir(nodes);
  ChildProcess caller(kCallProbe, {"NodeId=1", "host", "CTest.RPC_LogTicker2", "_CTest.RPC_LogTicker2"},
                      dir->Path());
  ASSERT_EQ(caller.Wait(kExitTimeout), 0) << caller.Stdout() << caller.Stderr();
  EXPECT_EQ(Results(caller.Stdout()),
            (std::vector<std::string>{"result <nil> reply 5,6,x", "result <nil> reply 5,6,x"}))
      << caller.Stdout();
}

TEST(NodeCall, CallToAServiceNoLinkedNodeHostsFails) {
  const std::vector<NodeSpec> nodes = {
      {2, "node2", "127.0.0.1:" + std::to_string(FreePort()), {}, {"node2"}},
  };
  auto dir = NodeDir(nodes);
  ChildProcess caller(kCallProbe, {"NodeId=2", "CTest.RPC_LogTicker2"}, dir->Path());
  ASSERT_EQ(caller.Wait(kExitTimeout), 0) << caller.Stdout();
  // This error text lacks "is not find.", so the probe stops retrying once it gets it. The reply
  // keeps its initial values, which print as 0,0 and an empty string after the last comma.
  EXPECT_EQ(Results(caller.Stdout()), (std::vector<std::string>{"result Call: CTest.RPC_LogTicker2 fail. reply 0,0,"}));
}

}  // namespace
}  // namespace e2e
