// The node's WebSocket endpoint on port 1314 at "/ws", driven by the npm `ws` client.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "node_env.hpp"

namespace e2e {
namespace {

NodeSpec OneNode(std::vector<std::string> services) {
  return {1, "node1", "127.0.0.1:" + std::to_string(FreePort()), std::move(services), {"node1"}};
}

// Runs one client session (see ws_session.js) and returns what it printed; fails the test when the
// session fails.
std::string RunSession(const std::string& messagesJson) {
  if (!std::filesystem::exists(kWsClientDir + "/node_modules/ws")) {
    ADD_FAILURE() << "the npm ws client is not installed under " << kWsClientDir << ": run scripts/test-deps";
    return "";
  }
  TempDir cwd;
  ChildProcess client("/usr/bin/env", {"node", kWsSession, "ws://127.0.0.1:1314/ws", messagesJson}, cwd.Path(),
                      {"WS_CLIENT_DIR=" + kWsClientDir});
  const auto status = client.Wait(std::chrono::milliseconds(60000));
  EXPECT_EQ(status, 0) << client.Stdout() << client.Stderr();
  return client.Stdout();
}

TEST(NodeWebSocket, FirstClientSendingTwoLettersAndClosingNormallyGivesTheConsoleLines) {
  const NodeSpec node = OneNode({"CTest", "WSServerService"});
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();

  EXPECT_EQ(RunSession(R"([{"type":"text","hex":"6162"}])"), "reply text 6162\nclosed 1000\n");
  const std::string lines = "1\n1,1\nab1\nwebsocket: close 1000 (normal)";
  ASSERT_TRUE(p.WaitStdout(lines, kStartTimeout)) << p.Stdout();
  EXPECT_EQ(p.Stdout(), StartBanner(node) + lines);

  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(kExitTimeout), 0);
  // The close text has no line break: the shutdown line continues it.
  EXPECT_TRUE(p.Stdout().starts_with(StartBanner(node) + lines + "收到信号推出程序\n")) << p.Stdout();
}

TEST(NodeWebSocket, EchoesTextBinaryAndEmptyMessagesAsText) {
  const NodeSpec node = OneNode({"CTest", "WSServerService"});
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();

  const std::string replies = RunSession(
      R"([{"type":"text","hex":"68656c6c6f"},{"type":"binary","hex":"00ff41"},)"
      R"({"type":"text","hex":""},{"type":"binary","hex":""}])");
  EXPECT_EQ(replies, "reply text 68656c6c6f\nreply text 00ff41\nreply text \nreply text \nclosed 1000\n");
  const std::string lines = std::string("1\n1,1\nhello1,2\n") + std::string("\0\xff" "A", 3) +
                            "1,1\n1,2\n1\nwebsocket: close 1000 (normal)";
  ASSERT_TRUE(p.WaitStdout(lines, kStartTimeout)) << p.Stdout();
  EXPECT_EQ(p.Stdout(), StartBanner(node) + lines);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kExitTimeout), 0);
}

TEST(NodeWebSocket, NodeHostingOnlyCTestOpensNoWebSocketListener) {
  const NodeSpec node = OneNode({"CTest"});
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();
  ASSERT_TRUE(WaitFile(*dir, "log.log", "service:CTest is timeout", kStartTimeout));
  // The profiling listener is up, and the run loops run: a hosted WebSocket service would have
  // installed "/ws" on the shared router by now.
  const HttpReply r = HttpFetch(6060, "GET", "/ws");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_FALSE(CanConnect(1314));

  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(kExitTimeout), 0);
  EXPECT_EQ(p.Stdout().substr(0, StartBanner(node).size()), StartBanner(node));
}

}  // namespace
}  // namespace e2e
