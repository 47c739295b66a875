/*
 * Runs a periodic call from the test service to itself and an echo for WebSocket clients. Every
 * tenth run of the service sends a fixed record through the cluster to its copying operation and
 * prints only the resulting error, not the reply. The receiver works apart from that and answers
 * through whichever server object delivered the message.
 */
#include "Test/test_app.hpp"

#include "cluster/cluster.hpp"
#include "platform/console.hpp"

#include <chrono>
#include <thread>
#include <utility>

platform::Error CTest::OnInit() { return {}; }

platform::Error CTest::OnRun() {
  ++tmp;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // tmp is raised before this test, so the first call comes in the tenth run, after its sleep.
  if (tmp % 10 == 0) {
    CTestData args{1111, 111, "1111"};
    CTestData reply;
    const platform::Error err = cluster::Call("CTest.RPC_LogTicker2", args, &reply);
    platform::Print(platform::ToString(err));
  }
  return {};
}

platform::Error CTest::OnDestory() { return {}; }

platform::Error CTest::RPC_LogTicker2(CTestData* args, CTestData* quo) {
  *quo = *args;
  return {};
}

std::unique_ptr<CTest> NewCTest(int64_t servicetype) {
  auto test = std::make_unique<CTest>();
  (void)test->Init(test.get(), servicetype);
  return test;
}

void CMessageReceiver::OnConnected(network::IWebsocketServer& /*webServer*/, uint64_t clientid) {
  platform::Printf("%d\n", clientid);
}

void CMessageReceiver::OnDisconnect(network::IWebsocketServer& /*webServer*/, uint64_t clientid,
                                    platform::Error err) {
  platform::Printf("%d\n", clientid);
  platform::Print(platform::ToString(err));
}

void CMessageReceiver::OnRecvMsg(network::IWebsocketServer& webServer, uint64_t clientid, int64_t msgtype,
                                 std::string data) {
  platform::Printf("%d,%d\n", clientid, msgtype);
  platform::Print(data);
  (void)webServer.SendMsg(clientid, network::kTextMessage, std::move(data));
}
