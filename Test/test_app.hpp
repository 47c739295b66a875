#pragma once
// Public. The test application's pieces, in the program's "main" package: the test service CTest
// with its record CTestData, and the receiver CMessageReceiver that prints and echoes every
// WebSocket message. They live in the global namespace, which is the "main" package of the
// qualified type texts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "network/network.hpp"
#include "platform/error.hpp"
#include "platform/record.hpp"
#include "service/service.hpp"

// The argument and reply record of "CTest.RPC_LogTicker2". A value.
struct CTestData {
  int64_t Bbbb = 0;
  int64_t Cccc = 0;
  std::string Ddd;

  friend bool operator==(const CTestData&, const CTestData&) = default;
};
RECORD(main, CTestData, (Bbbb, Cccc, Ddd))

// The test service. Made by NewCTest and kept for the life of the process. OnRun runs on the
// service's run loop; RPC_LogTicker2 runs on the call server's request tasks, concurrently with
// it and with itself, and touches nothing but its argument and reply.
class CTest : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*main.CTest";

  CTest() = default;
  CTest(const CTest&) = delete;
  CTest& operator=(const CTest&) = delete;

  // Does nothing; no error.
  platform::Error OnInit() override;
  // Counts the call in `tmp` and sleeps a second; every tenth call calls "CTest.RPC_LogTicker2"
  // through the cluster and prints the result without a line break ("<nil>" when it worked).
  // No error. Blocks for a second at least, and for as long as that call takes.
  platform::Error OnRun() override;
  // Does nothing; no error. Nothing calls it.
  platform::Error OnDestory() override;
  // Copies `args` into `quo`. Never fails. Thread-safe.
  platform::Error RPC_LogTicker2(CTestData* args, CTestData* quo);

  // Every public operation is declared, so the call server's export rule decides which are callable.
  BOOST_DESCRIBE_CLASS(CTest, (service::BaseService), (OnInit, OnRun, OnDestory, RPC_LogTicker2), (), ())

 private:
  int64_t tmp = 0;  // OnRun calls so far; touched only by OnRun, on the run loop
};

// A new CTest named "CTest", of type number `servicetype`, with the service manager's next id.
std::unique_ptr<CTest> NewCTest(int64_t servicetype);

// Prints every WebSocket event on the console and echoes every message back as text. Keeps no
// state, so one object serves every client. Thread-safe.
class CMessageReceiver final : public network::IMessageReceiver {
 public:
  CMessageReceiver() = default;

  // Prints the client's number and a line feed.
  void OnConnected(network::IWebsocketServer& webServer, uint64_t clientid) override;
  // Prints the client's number and a line feed, then the error's text without a line break.
  void OnDisconnect(network::IWebsocketServer& webServer, uint64_t clientid, platform::Error err) override;
  // Prints "<clientid>,<msgtype>" and a line feed, then the bytes unchanged without a line break,
  // and sends the same bytes back to the client as a text message.
  void OnRecvMsg(network::IWebsocketServer& webServer, uint64_t clientid, int64_t msgtype, std::string data) override;
};
