/*
 * Checks the WebSocket handshake, the frames and the close texts byte by byte over raw TCP
 * connections. Two plain tests cover the text and key helpers; the others share one server, whose
 * client numbers and recorded events keep growing from test to test. They therefore compare
 * numbers with that of a client connected just before, and look up events by client number. A
 * typical test upgrades a connection, sends hand-made frames, reads the server's reply and then
 * compares what the receiver recorded.
 */
#include "network/handshake.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "network/network.hpp"
#include "network/ws_client.hpp"
#include "ws_test_support.hpp"

namespace {

using wstest::ClientFrame;
using wstest::Event;
using wstest::RawConn;

// The exact refusal expected from the server, with the date replaced by the placeholder that
// MaskDate puts in. The length 36 counts the 35 characters of the message and its line break.
std::string Refused() {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\nContent-Length: 36\r\n\r\nCould not open websocket connection\n";
}

// Makes replies comparable by replacing the one header that changes between runs. Each matching
// date is replaced, so two replies read from one connection are both masked. A date in another
// format stays as it is and makes the comparison fail.
std::string MaskDate(std::string reply) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(reply, date, "Date: <date>\r\n");
}

// Listed codes get a name in parentheses, others only the number, as with 3000 and 4999. A reason
// follows after a colon, and an empty reason adds no colon.
TEST(CloseText, NamesEveryListedCodeAndAddsTheReason) {
  struct Case {
    uint16_t code;
    std::string reason;
    std::string want;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {3000, "app", "websocket: close 3000: app"},
      {4999, "", "websocket: close 4999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(network::internal::CloseText(c.code, c.reason), c.want);
  }
}

TEST(AcceptKey, FollowsTheSampleHandshake) {
  EXPECT_EQ(network::internal::AcceptKey(wstest::kSampleKey), wstest::kSampleAccept);
}

// One server for the raw tests; each test checks the numbers it causes relative to the last one.
class RawHandshake : public ::testing::Test {
 protected:
  // The server starts at the first call and is then shared by the tests of this fixture, so
  // nothing here may assume that numbering starts at 1 or that the event list is empty.
  static wstest::TestServer& Server() {
    static wstest::TestServer& s = wstest::StartServer("raw");
    return s;
  }
  // Upgrades a client and returns its number.
  static uint64_t Connect(std::unique_ptr<RawConn>* out) {
    // Taken before the upgrade because WaitConnected expects a zero-based position among the
    // connections: with two recorded so far, position 2 is the client made here. Counting
    // afterwards could already include the new client and wait for one that never comes. This
    // relies on no other client connecting at the same time.
    const size_t before = ConnectedCount();
    *out = wstest::Upgraded(Server());
    return Server().receiver.WaitConnected(before);
  }
  // Counts connections ever made, including clients that have since gone, because events stay in
  // the recorded list.
  static size_t ConnectedCount() {
    size_t n = 0;
    for (const Event& e : Server().receiver.Events()) n += e.kind == Event::Kind::Connected;
    return n;
  }
};

// Apart from the plain GET, each request breaks one condition of the handshake and keeps the
// others valid, so a wrong acceptance points to the check that failed. The refusal must leave the
// connection usable for the next request and must not consume a client number.
TEST_F(RawHandshake, RefusesRequestsThatCannotBeUpgradedWithExactly400AndTakesNoNumber) {
  const std::string path = Server().path;
  const std::string key = "Sec-WebSocket-Key: " + std::string(wstest::kSampleKey) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"plain GET", "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST", "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\n" + key + "Content-Length: 0\r\n\r\n"},
      {"version 8", "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 8\r\n" + key + "\r\n"},
      {"missing key", "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"blank key", "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key:   \r\n\r\n"},
      {"no upgrade token", "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n"
                                           "Sec-WebSocket-Version: 13\r\n" + key + "\r\n"},
      {"other protocol", "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
                                         "Sec-WebSocket-Version: 13\r\n" + key + "\r\n"},
  };
  // This client fixes the number to compare with after the refused requests.
  std::unique_ptr<RawConn> first;
  const uint64_t before = Connect(&first);
  ASSERT_NE(before, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(Server().port);
    // A second request on the same connection proves that nothing else followed the reply.
    ASSERT_TRUE(conn.Send(c.request + "GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The second request asks for the connection to be closed, which lets ReadToEnd finish with
    // both replies.
    bool closed = false;
    const std::string all = MaskDate(conn.ReadToEnd(&closed));
    EXPECT_TRUE(closed);
    // Must be an ASSERT: if the reply were shorter than the refusal, the substr below would start
    // past the end and throw.
    ASSERT_EQ(all.substr(0, Refused().size()), Refused());
    // The next status line, 22 characters long, has to begin right after the refusal's body; a
    // stray byte between the replies would shift it.
    EXPECT_EQ(all.substr(Refused().size(), 22), "HTTP/1.1 404 Not Found");
  }
  std::unique_ptr<RawConn> next;
  // A gap here would mean that one of the refused requests had taken a number.
  EXPECT_EQ(Connect(&next), before + 1);
}

// Offers of a subprotocol or compression are left unanswered, and a foreign Origin does not lead
// to a refusal. Header tokens are found inside comma-separated lists and without regard to case,
// so a version list of 8, 13 is accepted because it contains 13.
TEST_F(RawHandshake, ReplyCarriesOnlyTheThreeHeadersWhateverTheClientAsks) {
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"plain", wstest::UpgradeRequest(Server().path)},
      {"subprotocol and deflate",
       wstest::UpgradeRequest(Server().path, "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n")},
      {"other site", wstest::UpgradeRequest(Server().path, "Origin: http://elsewhere.example\r\n")},
      {"token lists and case",
       "GET " + Server().path + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\n"
                                "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: " + std::string(wstest::kSampleKey) +
           "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(Server().port);
    ASSERT_TRUE(conn.Send(c.request));
    // The whole reply head is compared, so an additional header would fail the test.
    EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), wstest::SwitchingReply());
  }
}

TEST_F(RawHandshake, ClientThatSpeaksBeforeTheReplyIsClosedWithoutReplyOrNumber) {
  std::unique_ptr<RawConn> first;
  const uint64_t before = Connect(&first);
  {
    RawConn conn(Server().port);
    // Request and frame go out in one Send, so the frame does not wait for the 101 reply as the
    // protocol demands.
    ASSERT_TRUE(conn.Send(wstest::UpgradeRequest(Server().path) + ClientFrame(1, "early")));
    bool closed = false;
    EXPECT_EQ(conn.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  std::unique_ptr<RawConn> next;
  EXPECT_EQ(Connect(&next), before + 1);
}

TEST_F(RawHandshake, FramesReachTheReceiverWholeAndControlFramesStayWithTheLibrary) {
  std::unique_ptr<RawConn> conn;
  const uint64_t id = Connect(&conn);
  ASSERT_NE(id, 0u);
  // Three fragments with a ping between them: one message for the receiver, a pong for the client.
  ASSERT_TRUE(conn->Send(ClientFrame(1, "ab", false) + ClientFrame(0, "cd", false) + ClientFrame(9, "hi") +
                         ClientFrame(0, "ef", true)));
  // The ping is complete before the last fragment arrives, so its pong comes ahead of the echo.
  auto pong = conn->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "hi");
  auto echo = conn->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->fin);
  EXPECT_EQ(echo->opcode, 1);
  EXPECT_EQ(echo->payload, "abcdef");

  // A message of 5000 bytes leaves as one final frame.
  ASSERT_TRUE(Server().server.SendMsg(id, network::kBinaryMessage, std::string(5000, 'z')));
  auto big = conn->ReadFrame();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->fin);
  EXPECT_EQ(big->opcode, 2);
  EXPECT_EQ(big->payload, std::string(5000, 'z'));

  // Only the connection at index 0 and the joined message at index 1 may be recorded: the
  // fragments are not reported singly, the ping is not reported, and the server's own 5000-byte
  // message leaves no event.
  const auto events = Server().receiver.EventsOf(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, Event::Kind::Message);
  EXPECT_EQ(events[1].msgtype, network::kTextMessage);
  EXPECT_EQ(events[1].data, "abcdef");
}

// Each case uses a new client and checks both sides of its end: the close frame the client
// receives, and the text the receiver gets, which may name another code. A close without a code,
// for example, is answered with 1000 but reported as 1005.
TEST_F(RawHandshake, EndsOfAClientGiveTheirCloseTexts) {
  struct Case {
    std::string name;
    std::string send;       // what the client sends before it stops
    bool dropAfter;         // end the TCP connection instead of waiting for the server's end
    int wantCloseCode;      // the server's close frame, -1 for none expected
    std::string wantError;  // what OnDisconnect gets
  } cases[] = {
      {"close 1000", ClientFrame(8, std::string("\x03\xe8", 2)), false, 1000, "websocket: close 1000 (normal)"},
      {"close 1001 with reason", ClientFrame(8, std::string("\x03\xe9", 2) + "gone"), false, 1001,
       "websocket: close 1001 (going away): gone"},
      // The library answers a close frame without a code with 1000.
      {"close without code", ClientFrame(8, ""), false, 1000, "websocket: close 1005 (no status)"},
      {"dropped", "", true, -1, "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"unmasked frame", ClientFrame(1, "abc", true, false), false, 1002, "websocket: client frame not masked"},
      // The library checks text messages for UTF-8 and fails them with 1007.
      {"invalid utf8", ClientFrame(1, "\xff\xfe"), false, 1007, "websocket: invalid utf8 in text message"},
      {"bad opcode", ClientFrame(3, "x"), false, 1002, "websocket: bad opcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawConn> conn;
    const uint64_t id = Connect(&conn);
    ASSERT_NE(id, 0u);
    if (!c.send.empty()) {
      ASSERT_TRUE(conn->Send(c.send));
    }
    // Ending the write side without a close frame gives the server a bare end of stream, which it
    // reports as 1006.
    if (c.dropAfter) conn->ShutdownWrite();
    if (c.wantCloseCode >= 0) {
      auto frame = conn->ReadFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, 8);
      ASSERT_GE(frame->payload.size(), 2u);
      // The code is the first two payload bytes, high byte first: 0x03 and 0xe8 give 768 + 232 =
      // 1000. Without the casts to uint8_t, a signed char would turn 0xe8 into a negative number
      // and spoil the result.
      EXPECT_EQ((static_cast<uint8_t>(frame->payload[0]) << 8) | static_cast<uint8_t>(frame->payload[1]), c.wantCloseCode);
      conn->ShutdownWrite();
      bool closed = false;
      // Nothing may follow the close frame, so the rest of the stream must be empty.
      EXPECT_EQ(conn->ReadToEnd(&closed), "");
      EXPECT_TRUE(closed) << "the server must end the TCP connection";
    }
    auto gone = Server().receiver.WaitEvent(Event::Kind::Disconnected, id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->data, c.wantError);
    // The event has been seen, so the number must already be refused for sending.
    EXPECT_FALSE(Server().server.SendMsg(id, network::kTextMessage, "late"));
  }
}

TEST_F(RawHandshake, GoneClientReleasesItsRecordEvenWithAWriteStuck) {
  using namespace std::chrono_literals;
  std::unique_ptr<RawConn> first;
  ASSERT_NE(Connect(&first), 0u);  // the server's own state is made; count from here
  // Clients of earlier tests may still be going away, so this waits until only the one above is
  // left. The exact counts below depend on it.
  ASSERT_TRUE(network::internal::WaitLiveClients(1, 30s));
  std::unique_ptr<RawConn> conn;
  const uint64_t id = Connect(&conn);
  ASSERT_TRUE(network::internal::WaitLiveClients(2, 30s));
  // The client reads nothing: the writer blocks in a write and the queue fills behind it.
  const std::string payload(64 * 1024, 'w');
  bool refused = false;
  // The loop stops at the first refusal. Its bound only keeps a queue that never fills from
  // looping forever.
  for (int i = 0; i < 100000 && !refused; ++i) refused = !Server().server.SendMsg(id, network::kBinaryMessage, payload);
  ASSERT_TRUE(refused);
  // The connection ends while the writer is still blocked, which is the situation under test.
  conn->Close();
  ASSERT_TRUE(Server().receiver.WaitEvent(Event::Kind::Disconnected, id));
  EXPECT_FALSE(Server().server.SendMsg(id, network::kBinaryMessage, "late"));
  // The count must fall back to the first client alone; a blocked writer that kept hold of the
  // record would leave it at 2.
  EXPECT_TRUE(network::internal::WaitLiveClients(1, 30s)) << "the gone client's record was not released";
}

}  // namespace
