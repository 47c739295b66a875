/*
 * Checks a WebSocket service in two stages: creation gives it a name and id but no route, OnInit
 * adds its path to the router shared by the process, and OnRun opens its own listener. A second
 * server on that router shows from outside whether the path is installed. Routes outlast a test,
 * so each test uses its own path.
 */
#include "sysservice/sysservice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/http.hpp"
#include "service/service.hpp"
#include "tests/network/ws_test_support.hpp"

namespace {

using namespace std::chrono_literals;

// A listener of the process-wide router other than the service's own, as the profiling one is.
class OtherListener {
 public:
  OtherListener() {
    // Listening before the thread starts means Port() is valid once the constructor returns.
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~OtherListener() {
    // Close makes Serve return; joining first would wait forever.
    server_.Close();
    serving_.join();
  }
  uint16_t Port() const { return wstest::PortOf(server_.Addr()); }

 private:
  platform::http::Server server_{nullptr};
  std::thread serving_;
};

std::string StatusLineOf(uint16_t port, const std::string& request) {
  wstest::RawConn conn(port);
  EXPECT_TRUE(conn.Send(request));
  const std::string head = conn.ReadUntil("\r\n\r\n");
  // With no line break in the reply, find gives npos and the whole text is returned.
  return head.substr(0, head.find("\r\n"));
}

std::string PlainGet(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(WSServerService, IsNamedAndNumberedAtCreationAndInstallsNothingYet) {
  service::CServiceManager mgr;
  service::SetServiceMgrForTest(&mgr);
  static auto* receiver = new wstest::RecordingReceiver();  // outlives the service, which is never destroyed
  auto* svc = sysservice::NewWSServerService("/svc-created", 0, receiver, false);
  // The service outlives the local manager, so the global pointer is cleared before mgr goes away.
  service::SetServiceMgrForTest(nullptr);
  EXPECT_EQ(svc->GetServiceName(), "WSServerService");
  EXPECT_EQ(svc->GetServiceId(), 1);
  EXPECT_EQ(svc->GetServiceType(), 0);
  EXPECT_TRUE(svc->OnDestory().IsNil());
  OtherListener other;
  EXPECT_EQ(StatusLineOf(other.Port(), PlainGet("/svc-created")), "HTTP/1.1 404 Not Found");
}

TEST(WSServerService, OnInitServesThePathOnEveryListenerAndOnRunStartsItsOwn) {
  // The receiver lives as long as the service: to the end of the process, exit included.
  static auto* receiverOwned = new wstest::RecordingReceiver();
  wstest::RecordingReceiver& receiver = *receiverOwned;
  auto* svc = sysservice::NewWSServerService("/svc-run", 0, &receiver, true);
  OtherListener other;
  ASSERT_TRUE(svc->OnInit().IsNil());
  // 400 instead of 404 shows the route was found and only the upgrade headers were lacking.
  EXPECT_EQ(StatusLineOf(other.Port(), PlainGet("/svc-run")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(svc->WsServer().ListenAddr(0ms), "") << "no listener before OnRun";

  ASSERT_TRUE(svc->OnRun().IsNil());
  const uint16_t port = wstest::PortOf(svc->WsServer().ListenAddr(wstest::kDeadline));
  ASSERT_NE(port, 0);
  // Compression is never offered, whatever the setting says.
  wstest::RawConn conn(port);
  ASSERT_TRUE(conn.Send(wstest::UpgradeRequest("/svc-run", "Sec-WebSocket-Extensions: permessage-deflate\r\n")));
  // The whole reply is compared, so an added extension header would fail here.
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), wstest::SwitchingReply());
  EXPECT_EQ(receiver.WaitConnected(0), 1u);
  // 1 is the connection id that WaitConnected just returned.
  EXPECT_TRUE(svc->WsServer().SendMsg(1, network::kTextMessage, "hi"));
  auto frame = conn.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "hi");
}

}  // namespace
