// How a client's connection ends: the closing handshake, a failed connection, control replies to a
// client that does not read, frames the library would let through, and a node without threads.

#include "network/network.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/threads.hpp"
#include "network/ws_client.hpp"
#include "ws_test_support.hpp"

namespace {

using wstest::Event;

std::string Code(uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

// The close code of a close frame from the server; nullopt when it is no close frame with a code.
std::optional<uint16_t> CloseCode(const std::optional<wstest::RawConn::Frame>& f) {
  if (!f || f->opcode != 0x8 || f->payload.size() < 2) return std::nullopt;
  return static_cast<uint16_t>((static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]));
}

// The head of a masked binary frame announcing `length` bytes in the 8-byte form.
std::string LongFrameHead(uint64_t length) {
  std::string out = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out += std::string("\x12\x34\x56\x78", 4);
  return out;
}

size_t Disconnects(wstest::RecordingReceiver& r, uint64_t id) {
  size_t n = 0;
  for (const Event& e : r.EventsOf(id)) n += e.kind == Event::Kind::Disconnected;
  return n;
}

// The client sends its frame and then neither closes nor reads past the server's close frame: the
// server still ends the TCP connection and reports the client at once.
TEST(WebsocketServerClosing, EndsTheConnectionWithoutWaitingForTheClientsFin) {
  struct Case {
    const char* name;
    std::string frame;
    uint16_t replyCode;
    const char* text;
  };
  const Case cases[] = {
      {"close 1000", wstest::ClientFrame(0x8, Code(1000)), 1000, "websocket: close 1000 (normal)"},
      {"close with a reason", wstest::ClientFrame(0x8, Code(1001) + "bye"), 1001,
       "websocket: close 1001 (going away): bye"},
      {"close without a code", wstest::ClientFrame(0x8, ""), 1000, "websocket: close 1005 (no status)"},
      {"bad opcode", wstest::ClientFrame(0x3, "x"), 1002, "websocket: bad opcode"},
      {"invalid utf8", wstest::ClientFrame(0x1, "\xff\xfe"), 1007, "websocket: invalid utf8 in text message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = wstest::StartServer("closing");
    auto conn = wstest::Upgraded(s);
    ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
    ASSERT_TRUE(conn->Send(c.frame));
    EXPECT_EQ(CloseCode(conn->ReadFrame()), c.replyCode);
    auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
    ASSERT_TRUE(gone) << "OnDisconnect waited for the client's FIN";
    EXPECT_EQ(gone->data, c.text);
    bool closed = false;
    EXPECT_EQ(conn->ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(conn->PeerClosed()) << "the server still holds the connection";
    EXPECT_EQ(Disconnects(s.receiver, 1), 1u);
  }
}

// A client that does not read fills the socket buffers with a large message; the library's reply to
// its next control frame cannot be written, and after a second the connection is ended.
TEST(WebsocketServerClosing, ControlRepliesThatCannotBeWrittenEndTheClientAfterTheDeadline) {
  struct Case {
    const char* name;
    std::string frame;
    std::string textStart;
    std::string textEnd;
  };
  const Case cases[] = {
      {"close", wstest::ClientFrame(0x8, Code(1000)), "websocket: close 1000 (normal)", ""},
      {"close with a reason", wstest::ClientFrame(0x8, Code(1001) + "bye"), "websocket: close 1001 (going away): bye",
       ""},
      {"ping", wstest::ClientFrame(0x9, "hello"), "write tcp ", ": connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = wstest::StartServer("stuck");
    auto conn = wstest::Upgraded(s, 4096);
    ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
    // Far more than the socket buffers on both sides hold: the writer stays inside this write.
    ASSERT_TRUE(s.server.SendMsg(1, network::kBinaryMessage, std::string(32u << 20, 'j')));
    ASSERT_TRUE(conn->Send(c.frame));
    auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
    ASSERT_TRUE(gone) << "the client was held with its reply unwritten";
    EXPECT_EQ(gone->data.rfind(c.textStart, 0), 0u) << gone->data;
    EXPECT_TRUE(gone->data.size() >= c.textEnd.size() &&
                gone->data.compare(gone->data.size() - c.textEnd.size(), c.textEnd.size(), c.textEnd) == 0)
        << gone->data;
    EXPECT_TRUE(conn->PeerClosed());
    EXPECT_FALSE(s.server.SendMsg(1, network::kTextMessage, "gone"));
  }
}

// A frame length with its top bit set and close codes RFC 6455 does not define fail the connection
// with 1002; codes in the allowed ranges are echoed. Each frame is sent whole and a byte at a time.
TEST(WebsocketServerClosing, ForbiddenLengthsAndCloseCodesFailWithProtocolError) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t replyCode;
    const char* text;
  };
  const Case cases[] = {
      {"length 2^63", LongFrameHead(uint64_t{1} << 63) + "payload", 1002, "websocket: frame length >= 2^63"},
      {"length 2^64 - 1", LongFrameHead(~uint64_t{0}), 1002, "websocket: frame length >= 2^63"},
      {"close 5000", wstest::ClientFrame(0x8, Code(5000)), 1002, "websocket: invalid close code"},
      {"close 65535 with a reason", wstest::ClientFrame(0x8, Code(65535) + "why"), 1002,
       "websocket: invalid close code"},
      {"close 4999", wstest::ClientFrame(0x8, Code(4999)), 4999, "websocket: close 4999"},
      {"close 3000", wstest::ClientFrame(0x8, Code(3000) + "ok"), 3000, "websocket: close 3000: ok"},
      {"close 1000 after a message", wstest::ClientFrame(0x1, "hi") + wstest::ClientFrame(0x8, Code(1000)), 1000,
       "websocket: close 1000 (normal)"},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte at a time" : ""));
      auto& s = wstest::StartServer("forbidden");
      auto conn = wstest::Upgraded(s);
      ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
      if (bytewise) {
        for (char b : c.bytes) ASSERT_TRUE(conn->Send(std::string(1, b)));
      } else {
        ASSERT_TRUE(conn->Send(c.bytes));
      }
      auto frame = conn->ReadFrame();
      while (frame && frame->opcode != 0x8) frame = conn->ReadFrame();  // the echo of a message
      EXPECT_EQ(CloseCode(frame), c.replyCode);
      auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
      ASSERT_TRUE(gone);
      EXPECT_EQ(gone->data, c.text);
    }
  }
}

// The guard over every way the bytes can be cut into reads, with the byte it holds back handed out
// again first, as the transport does.
TEST(FrameGuard, RewritesForbiddenFramesWhereverTheReadsEnd) {
  const std::string key("\x12\x34\x56\x78", 4);
  auto masked = [&](std::string payload) {
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    return payload;
  };
  const std::string text = wstest::ClientFrame(0x1, "hello");
  const std::string big = wstest::ClientFrame(0x2, std::string(70000, 'b'));
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // what the library must get
  };
  const std::string closeHead = "\x88\x82" + key;
  const std::string zeroLength(8, '\0');
  const Case cases[] = {
      {"close 5000", text + wstest::ClientFrame(0x8, Code(5000)), text + closeHead + masked(Code(0))},
      {"close 4999", text + wstest::ClientFrame(0x8, Code(4999)), text + wstest::ClientFrame(0x8, Code(4999))},
      {"close 1000 after a long frame", big + wstest::ClientFrame(0x8, Code(1000)),
       big + wstest::ClientFrame(0x8, Code(1000))},
      {"long frame, close 6000", big + wstest::ClientFrame(0x8, Code(6000) + "r"),
       big + "\x88\x83" + key + masked(Code(0) + "r")},
      {"length 2^63", text + LongFrameHead(uint64_t{1} << 63) + "rest",
       text + "\x82\xff" + zeroLength + key + "rest"},
      {"close with one byte", wstest::ClientFrame(0x8, "\x13"), wstest::ClientFrame(0x8, "\x13")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every cut into two reads, and into three around the interesting tail.
    std::vector<std::vector<size_t>> cuts;
    for (size_t a = 0; a <= c.in.size(); ++a) {
      if (a < 32 || a + 32 > c.in.size() || a % 4099 == 0) cuts.push_back({a});
    }
    for (size_t a = c.in.size() > 24 ? c.in.size() - 24 : 0; a <= c.in.size(); ++a) {
      for (size_t b = a; b <= c.in.size(); ++b) cuts.push_back({a, b});
    }
    for (const auto& cut : cuts) {
      network::internal::FrameGuard guard;
      std::string given;
      std::string held;
      size_t from = 0;
      std::vector<size_t> ends = cut;
      ends.push_back(c.in.size());
      for (size_t end : ends) {
        std::string read = held + c.in.substr(from, end - from);
        from = end;
        const size_t n = guard.Scan(reinterpret_cast<unsigned char*>(read.data()), read.size(), true);
        ASSERT_GE(n + 1, read.size());
        given += read.substr(0, n);
        held = read.substr(n);
      }
      EXPECT_EQ(given + held, c.out) << "cut at " << cut[0] << (cut.size() > 1 ? "," + std::to_string(cut[1]) : "");
    }
  }
}

// Makes the node look as if the OS gave no threads while it lives.
struct NoThreads {
  NoThreads() { network::internal::RefuseThreadsForTest(true); }
  ~NoThreads() { network::internal::RefuseThreadsForTest(false); }
};

TEST(WebsocketServerWithoutThreads, ReceiverCallsNeedNoThreadOfTheirOwn) {
  auto& s = wstest::StartServer("nothreads");
  auto a = wstest::Upgraded(s);
  ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
  {
    NoThreads none;
    for (const char* text : {"served", "and again"}) {
      ASSERT_TRUE(a->Send(wstest::ClientFrame(0x1, text)));
      auto echo = a->ReadFrame();
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->payload, text);
    }
  }
  a->Close();
  ASSERT_TRUE(s.receiver.WaitEvent(Event::Kind::Disconnected, 1));
  EXPECT_EQ(Disconnects(s.receiver, 1), 1u);
}

TEST(WebsocketServerWithoutThreads, AListenerWithoutAThreadIsLoggedAndTheNodeGoesOn) {
  static network::WebsocketServer server;  // its handler stays on the process-wide router
  static wstest::RecordingReceiver receiver;
  server.Init("/nothreads-listener", 0, &receiver, false);
  std::string log;
  {
    NoThreads none;
    testing::internal::CaptureStderr();
    server.Start();
    log = testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(log.find("websocket: cannot start the listener: "), std::string::npos) << log;
  EXPECT_EQ(server.ListenAddr(wstest::kDeadline), "");
  // The rest of the process still serves clients.
  auto& other = wstest::StartServer("after-nothreads");
  auto conn = wstest::Upgraded(other);
  ASSERT_TRUE(conn->Send(wstest::ClientFrame(0x1, "still")));
  auto echo = conn->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "still");
}

}  // namespace
