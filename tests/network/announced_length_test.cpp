// A frame header may announce any length up to 2^63 - 1; the server must size nothing from it.

#include "network/network.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "ws_test_support.hpp"

namespace {

using wstest::Event;

// The peak resident size of this process so far, in bytes; 0 when unknown.
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The head of a masked binary frame announcing `length` bytes of payload in the 8-byte form.
std::string HugeFrameHead(uint64_t length) {
  std::string out = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out += std::string("\x12\x34\x56\x78", 4);
  return out;
}

TEST(WebsocketServerAnnouncedLength, AFewBytesOfAHugeFrameCostAFewBytesAndEndOnlyTheirClient) {
  struct Case {
    const char* name;
    uint64_t announced;
  };
  const Case cases[] = {
      {"beyond any memory", uint64_t{1} << 62},
      {"the largest allowed", (uint64_t{1} << 63) - 1},
      {"large enough to notice", uint64_t{256} << 20},
  };
  constexpr uint64_t kAllowedGrowth = 64u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = wstest::StartServer("announced");
    const uint64_t peakBefore = PeakResidentBytes();

    auto huge = wstest::Upgraded(s);
    ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
    ASSERT_TRUE(huge->Send(HugeFrameHead(c.announced) + "payload"));

    // Another client is served meanwhile, and after.
    auto other = wstest::Upgraded(s);
    ASSERT_EQ(s.receiver.WaitConnected(1), 2u);
    ASSERT_TRUE(other->Send(wstest::ClientFrame(0x1, "still here")));
    auto echo = other->ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "still here");

    huge->Close();
    auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->data, "websocket: close 1006 (abnormal closure): unexpected EOF");

    ASSERT_TRUE(other->Send(wstest::ClientFrame(0x2, "and after")));
    echo = other->ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 0x2);
    EXPECT_EQ(echo->payload, "and after");
    other->Close();
    ASSERT_TRUE(s.receiver.WaitEvent(Event::Kind::Disconnected, 2));

    size_t disconnects = 0;
    for (const Event& e : s.receiver.EventsOf(1)) {
      EXPECT_NE(e.kind, Event::Kind::Message) << "a message from a frame that never ended";
      disconnects += e.kind == Event::Kind::Disconnected;
    }
    EXPECT_EQ(disconnects, 1u);
    EXPECT_LT(PeakResidentBytes(), peakBefore + kAllowedGrowth) << "memory was sized from the announced length";
  }
}

}  // namespace
