/*
 * Checks the CTest service and the CMessageReceiver by what they return, print and send. The
 * service tests make objects with NewCTest and also register one with an RPC server to see which
 * methods it exposes. The receiver test passes a recording fake server through a connection's
 * events while standard output is captured, then compares both records.
 */
#include "Test/test_app.hpp"

#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/rpc.hpp"
#include "tests/support/fd_capture.hpp"

namespace {

TEST(CTest, IsNamedAfterItsTypeAndTakesTheNextId) {
  auto a = NewCTest(0);
  auto b = NewCTest(7);
  EXPECT_EQ(a->GetServiceName(), "CTest");
  EXPECT_EQ(a->GetServiceType(), 0);
  EXPECT_EQ(b->GetServiceType(), 7);
  // Holds only while nothing else takes an id from the same manager between the two NewCTest
  // calls.
  EXPECT_EQ(b->GetServiceId(), a->GetServiceId() + 1);
  EXPECT_FALSE(a->OnInit());
  EXPECT_FALSE(a->OnDestory());
}

TEST(CTest, LogTicker2CopiesTheWholeRecord) {
  auto test = NewCTest(0);
  CTestData args{5, 6, "x"};
  CTestData reply{1, 2, "old"};
  EXPECT_FALSE(test->RPC_LogTicker2(&args, &reply));
  EXPECT_EQ(reply, args);
}

TEST(CTest, OnlyLogTicker2IsCallable) {
  auto test = NewCTest(0);
  auto server = rpc::NewServer();
  ASSERT_FALSE(server->RegisterName("CTest", test.get()));
  const auto svc = server->serviceMap().Load("CTest");
  // Fatal on null, because the loop below dereferences svc.
  ASSERT_NE(svc, nullptr);
  std::set<std::string> names;
  for (const auto& [name, method] : svc->method) names.insert(name);
  EXPECT_EQ(names, std::set<std::string>{"RPC_LogTicker2"});
}

// Records what the receiver sends back.
class FakeServer final : public network::IWebsocketServer {
 public:
  bool SendMsg(uint64_t clientid, int64_t messageType, std::string msg) override {
    sent.push_back({clientid, messageType, std::move(msg)});
    return false;  // as if the client had gone: the receiver ignores it
  }
  struct Sent {
    uint64_t clientid;
    int64_t messageType;
    std::string msg;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
};

TEST(CMessageReceiver, PrintsEveryEventAndEchoesAsText) {
  CMessageReceiver receiver;
  FakeServer server;
  // The explicit length 5 keeps the bytes after the embedded zero; the "%d" would show if the
  // payload were used as a format string.
  const std::string payload("a%d\0\xff", 5);
  std::string printed;
  {
    testsupport::FdCapture capture(STDOUT_FILENO);
    receiver.OnConnected(server, 7);
    receiver.OnRecvMsg(server, 7, network::kBinaryMessage, payload);
    receiver.OnRecvMsg(server, 7, network::kTextMessage, "");
    receiver.OnDisconnect(server, 7, platform::Error::New("websocket: close 1000 (normal)"));
    receiver.OnDisconnect(server, 8, platform::Error());
    printed = capture.Finish();
  }
  // No newline follows a payload or a close reason, so the next event's id runs straight on, as in
  // "(normal)8".
  EXPECT_EQ(printed, "7\n7,2\n" + payload + "7,1\n7\nwebsocket: close 1000 (normal)8\n<nil>");
  EXPECT_EQ(server.sent, (std::vector<FakeServer::Sent>{{7, network::kTextMessage, payload},
                                                         {7, network::kTextMessage, ""}}));
}

}  // namespace
