// The node's WebSocket endpoint on port 1314 at "/ws", driven by a Beast client.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "node_env.hpp"
#include "tests/support/ws_client.hpp"

namespace e2e {
namespace {

NodeSpec OneNode(std::vector<std::string> services) {
  return {1, "node1", "127.0.0.1:" + std::to_string(FreePort()), std::move(services), {"node1"}};
}

struct Outgoing {
  bool binary;
  std::string bytes;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs one client session: connects (retrying while the listener is still starting), sends each
// message and waits for one reply before the next, then closes with code 1000. Returns one line
// "reply <text|binary> <hex>" per reply and "closed <code>" for the server's close frame.
std::string RunSession(const std::vector<Outgoing>& messages) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::unique_ptr<testsupport::WsClient> client;
  for (;;) {
    client = std::make_unique<testsupport::WsClient>(1314, "/ws");
    if (client->Ok() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listener is still starting
  }
  if (!client->Ok()) {
    ADD_FAILURE() << "cannot open ws://127.0.0.1:1314/ws: " << client->Error().message();
    return "";
  }
  std::string out;
  for (const Outgoing& m : messages) {
    EXPECT_TRUE(client->Send(m.bytes, m.binary));
    const auto reply = client->Read();
    if (!reply) {
      ADD_FAILURE() << "no reply to message " << Hex(m.bytes);
      return out;
    }
    out += std::string("reply ") + (reply->binary ? "binary " : "text ") + Hex(reply->data) + "\n";
  }
  const auto closed = client->Close(testsupport::websocket::close_code::normal);
  out += closed ? "closed " + std::to_string(closed->code) + "\n" : "not closed by the server\n";
  return out;
}

TEST(NodeWebSocket, FirstClientSendingTwoLettersAndClosingNormallyGivesTheConsoleLines) {
  const NodeSpec node = OneNode({"CTest", "WSServerService"});
  auto dir = NodeDir({node});
  ChildProcess p(kClusterNode, {"NodeId=1"}, dir->Path());
  ASSERT_TRUE(p.WaitStdout("<nil>\n", kStartTimeout)) << p.Stdout();

  EXPECT_EQ(RunSession({{false, "ab"}}), "reply text 6162\nclosed 1000\n");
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

  const std::string replies =
      RunSession({{false, "hello"}, {true, std::string("\0\x01" "A", 3)}, {false, ""}, {true, ""}});
  EXPECT_EQ(replies, "reply text 68656c6c6f\nreply text 000141\nreply text \nreply text \nclosed 1000\n");
  const std::string lines = std::string("1\n1,1\nhello1,2\n") + std::string("\0\x01" "A", 3) +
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
