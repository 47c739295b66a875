#include "platform/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "tests/support/fd_shortage.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ErrEOF;

constexpr auto kDeadline = 20s;

// Read may return fewer bytes than asked for, so it is repeated until n have arrived. A failure
// comes back as an "error: ..." string, which makes the caller's comparison fail and show the
// reason.
std::string ReadExactly(platform::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (r.err) return "error: " + r.err.Text();
    got += r.n;
  }
  return out;
}

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(Pipe, WriteReturnsOnlyOnceThePeerHasReadAll) {
  auto [a, b] = platform::NewPipe();
  std::atomic<bool> written{false};
  // The init-capture `&a = a` is there because a plain [&] could not capture structured bindings
  // before C++20.
  auto writer = std::async(std::launch::async, [&, &a = a] {
    platform::Error err = a->Write("0123456789", 10);
    written = true;
    return err;
  });
  char buf[3];
  auto r = b->Read(buf, sizeof buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  // Reading 3 of the 10 bytes must not release the writer; only the next read of 7 does.
  EXPECT_FALSE(written.load());  // seven bytes are still unread
  EXPECT_EQ(ReadExactly(*b, 7), "3456789");
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(writer.get());
}

// A reader with a large buffer (a decoder's read-ahead) gets the bytes of one Write per Read, never
// bytes of a later Write, and a Write returns only once its bytes are in the reader's hands. Run a
// few times so that both orders occur: the reader waiting first, and the writer first.
TEST(Pipe, ALargeReadReturnsOneWriteAtATimeAndNothingPastIt) {
  for (int round = 0; round < 200; ++round) {
    auto [a, b] = platform::NewPipe();
    std::atomic<int> written{0};
    auto writer = std::async(std::launch::async, [&, &a = a] {
      platform::Error err = a->Write("abc", 3);
      written = 1;
      if (!err) err = a->Write("defghij", 7);
      written = 2;
      return err;
    });
    char buf[4096];
    auto r = b->Read(buf, sizeof buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(std::string(buf, r.n), "abc");
    r = b->Read(buf, 4);  // smaller than the second Write: it waits for the rest
    ASSERT_FALSE(r.err);
    ASSERT_EQ(std::string(buf, r.n), "defg");
    // "hij" has not been read yet, so the second Write cannot have returned and set the value 2.
    EXPECT_LT(written.load(), 2);
    r = b->Read(buf, sizeof buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(std::string(buf, r.n), "hij");
    ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
    ASSERT_FALSE(writer.get());
  }
}

// A Write that returned has delivered its bytes: a close right after it does not take them back.
TEST(Pipe, BytesOfACompletedWriteSurviveTheWritersClose) {
  for (int round = 0; round < 200; ++round) {
    auto [a, b] = platform::NewPipe();
    // Collects data until the first error and appends that error's text, so the one string
    // "hello|EOF" shows both that the bytes arrived and that they came before the end of the
    // stream.
    auto reader = std::async(std::launch::async, [&, &b = b] {
      char buf[64];
      std::string got;
      for (;;) {
        auto r = b->Read(buf, sizeof buf);
        if (r.err) return got + "|" + r.err.Text();
        got.append(buf, r.n);
      }
    });
    ASSERT_FALSE(a->Write("hello", 5));
    ASSERT_FALSE(a->Close());
    ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(reader.get(), "hello|EOF");
  }
}

// Each Write blocks until it is read, so both need their own thread. Reading "pong!" first, while
// "ping" may still be waiting, shows that neither direction holds up the other.
TEST(Pipe, CarriesBothDirectionsAtOnce) {
  auto [a, b] = platform::NewPipe();
  auto ab = std::async(std::launch::async, [&, &a = a] { return a->Write("ping", 4); });
  auto ba = std::async(std::launch::async, [&, &b = b] { return b->Write("pong!", 5); });
  EXPECT_EQ(ReadExactly(*a, 5), "pong!");
  EXPECT_EQ(ReadExactly(*b, 4), "ping");
  EXPECT_FALSE(ab.get());
  EXPECT_FALSE(ba.get());
}

TEST(Pipe, ClosingOneEndEndsThePeersReadsAndFailsItsWrites) {
  auto [a, b] = platform::NewPipe();
  // Close may run before or after these calls have blocked, and the expected results are the same
  // either way.
  auto blockedRead = std::async(std::launch::async, [&, &b = b] {
    char c;
    return b->Read(&c, 1).err;
  });
  auto blockedWrite = std::async(std::launch::async, [&, &b = b] { return b->Write("x", 1); });
  EXPECT_FALSE(a->Close());
  ASSERT_EQ(blockedRead.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blockedRead.get(), ErrEOF());
  ASSERT_EQ(blockedWrite.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blockedWrite.get().Text(), "io: read/write on closed pipe");
  char c;
  // The state lasts: reads from the closed pipe go on giving EOF and writes go on failing. A
  // second Close on the same end is reported as an error too.
  EXPECT_EQ(b->Read(&c, 1).err, ErrEOF());
  EXPECT_EQ(b->Write("y", 1).Text(), "io: read/write on closed pipe");
  EXPECT_EQ(a->Close().Text(), "io: read/write on closed pipe");
}

// Closing one's own end looks the same to a pending Read as the peer closing: it ends with EOF,
// not with a closed-pipe error. Writes do get that error.
TEST(Pipe, CloseFromAnotherThreadReleasesABlockedReadOnTheSameEnd) {
  auto [a, b] = platform::NewPipe();
  auto blocked = std::async(std::launch::async, [&, &a = a] {
    char c;
    return a->Read(&c, 1).err;
  });
  EXPECT_FALSE(a->Close());
  ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blocked.get(), ErrEOF());
  EXPECT_EQ(a->Write("x", 1).Text(), "io: read/write on closed pipe");
}

// Writes `count` messages of varying sizes on `c`; byte j of message i is (i * 31 + j) & 0xff.
// Every so often it pauses, so that the reader meets it both waiting and busy, polling and asleep.
platform::Error WriteMessages(platform::Conn& c, int count) {
  std::string msg;
  for (int i = 0; i < count; ++i) {
    msg.resize(1 + static_cast<size_t>(i * 37) % 5000);
    for (size_t j = 0; j < msg.size(); ++j) msg[j] = static_cast<char>((i * 31 + j) & 0xff);
    if (platform::Error err = c.Write(msg.data(), msg.size())) return err;
    if (i % 97 == 0) std::this_thread::sleep_for(300us);  // past the readers' poll: they sleep
  }
  return platform::Error();
}

// Reads what WriteMessages(count) sends with read sizes from 1 byte to larger than any message, and
// checks every byte and that no Read returns bytes of two Writes. Returns "" or what went wrong.
std::string ReadMessages(platform::Conn& c, int count) {
  static constexpr size_t kSizes[] = {1, 7, 64, 333, 4096, 8192};
  std::string buf(8192, '\0');
  for (int i = 0, k = 0; i < count; ++i) {
    const size_t size = 1 + static_cast<size_t>(i * 37) % 5000;
    for (size_t got = 0; got < size; ++k) {
      const platform::ReadResult r = c.Read(buf.data(), kSizes[k % std::size(kSizes)]);
      if (r.err) return "message " + std::to_string(i) + ": " + r.err.Text();
      if (got + r.n > size) return "message " + std::to_string(i) + ": a Read past its end";
      for (size_t j = 0; j < r.n; ++j) {
        if (buf[j] != static_cast<char>((i * 31 + got + j) & 0xff)) return "message " + std::to_string(i) + ": wrong byte";
      }
      got += r.n;
    }
  }
  return "";
}

// Many Writes each way at once, read in pieces of every size: nothing lost, mixed up or merged.
TEST(Pipe, ManyWritesBothWaysArriveWholeAndInOrder) {
  constexpr int kMessages = 3000;
  auto [a, b] = platform::NewPipe();
  auto aWrites = std::async(std::launch::async, [&, &a = a] { return WriteMessages(*a, kMessages); });
  auto bWrites = std::async(std::launch::async, [&, &b = b] { return WriteMessages(*b, kMessages); });
  auto aReads = std::async(std::launch::async, [&, &a = a] { return ReadMessages(*a, kMessages); });
  EXPECT_EQ(ReadMessages(*b, kMessages), "");
  ASSERT_EQ(aReads.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(aReads.get(), "");
  EXPECT_FALSE(aWrites.get());
  EXPECT_FALSE(bWrites.get());
}

// A Close meets the peer's Read and Write at any stage of their wait, polling or asleep: both end.
TEST(Pipe, CloseEndsWaitingCallsAtAnyStage) {
  for (int round = 0; round < 300; ++round) {
    auto [a, b] = platform::NewPipe();
    auto blockedRead = std::async(std::launch::async, [&, &b = b] {
      char c;
      return b->Read(&c, 1).err;
    });
    auto blockedWrite = std::async(std::launch::async, [&, &b = b] { return b->Write("xyz", 3); });
    // From at once to well past the poll, so the close finds the waits in either stage.
    const auto delay = std::chrono::microseconds(round % 30 * 10);
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_FALSE(a->Close());
    ASSERT_EQ(blockedRead.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(blockedRead.get(), ErrEOF());
    ASSERT_EQ(blockedWrite.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(blockedWrite.get().Text(), "io: read/write on closed pipe");
  }
}

TEST(Tcp, ListensOnPortZeroAndCarriesBytesBothWays) {
  auto [listener, err] = platform::Listen("tcp4", ":0");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(listener->Addr().substr(0, 8), "0.0.0.0:");
  EXPECT_NE(PortOf(listener->Addr()), "0");
  // Accept blocks until a client connects, so it runs beside the Dial.
  auto accepted = std::async(std::launch::async, [&, &listener = listener] { return listener->Accept(); });
  auto [client, dialErr] = platform::Dial("tcp4", "127.0.0.1:" + PortOf(listener->Addr()));
  ASSERT_FALSE(dialErr) << dialErr.Text();
  auto server = accepted.get();
  ASSERT_FALSE(server.err);
  EXPECT_EQ(client->RemoteAddr(), "127.0.0.1:" + PortOf(listener->Addr()));
  EXPECT_EQ(server.conn->RemoteAddr(), client->LocalAddr());
  ASSERT_FALSE(client->Write("hello", 5));
  EXPECT_EQ(ReadExactly(*server.conn, 5), "hello");
  ASSERT_FALSE(server.conn->Write("back", 4));
  EXPECT_EQ(ReadExactly(*client, 4), "back");

  // The peer's close ends reads at the stream's end.
  ASSERT_FALSE(server.conn->Close());
  char c;
  EXPECT_EQ(client->Read(&c, 1).err, ErrEOF());
  EXPECT_FALSE(listener->Close());
}

TEST(Tcp, CloseReleasesBlockedReadAcceptAndFailsLaterUse) {
  auto [listener, err] = platform::Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err);
  auto accepted = std::async(std::launch::async, [&, &listener = listener] { return listener->Accept(); });
  auto [client, dialErr] = platform::Dial("tcp", listener->Addr());
  ASSERT_FALSE(dialErr);
  auto server = accepted.get();
  ASSERT_FALSE(server.err);

  // A Read pending on a TCP connection that is closed locally ends with EOF, as on a pipe, while
  // later calls get an error naming both addresses.
  auto blockedRead = std::async(std::launch::async, [&, &client = client] {
    char c;
    return client->Read(&c, 1).err;
  });
  ASSERT_FALSE(client->Close());
  ASSERT_EQ(blockedRead.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blockedRead.get(), ErrEOF());
  // Taken after the Close, so the addresses must still be available on a closed connection.
  const std::string ends = client->LocalAddr() + "->" + client->RemoteAddr();
  EXPECT_EQ(client->Write("x", 1).Text(), "write tcp " + ends + ": use of closed network connection");
  EXPECT_EQ(client->Close().Text(), "close tcp " + ends + ": use of closed network connection");

  // Unlike a pending Read, a pending Accept ends with the closed-connection error and not with
  // EOF.
  auto blockedAccept = std::async(std::launch::async, [&, &listener = listener] { return listener->Accept().err; });
  ASSERT_FALSE(listener->Close());
  ASSERT_EQ(blockedAccept.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blockedAccept.get().Text(), "accept tcp " + listener->Addr() + ": use of closed network connection");
}

TEST(Tcp, ErrorTextsNameOperationNetworkAddressAndReason) {
  // Opening a listener and closing it again yields a port number with nothing listening on it,
  // which the "refused" case dials.
  std::string freePort;
  {
    auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
    ASSERT_FALSE(err);
    freePort = PortOf(listener->Addr());
    ASSERT_FALSE(listener->Close());
  }
  // Stays open through the loop so that the "port in use" case meets a bound port.
  auto [busy, busyErr] = platform::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(busyErr);
  const std::string busyAddr = busy->Addr();
  struct Case {
    const char* name;
    bool listen;
    std::string network;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"refused", false, "tcp4", "127.0.0.1:" + freePort,
       "dial tcp4 127.0.0.1:" + freePort + ": connect: connection refused"},
      {"missing port", false, "tcp4", "localhost", "dial tcp4 localhost: address localhost: missing port in address"},
      {"bad port", true, "tcp4", "127.0.0.1:99999", "listen tcp4 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
      {"unknown network", false, "udp", "127.0.0.1:5", "dial udp 127.0.0.1:5: unknown network udp"},
      {"port in use", true, "tcp4", busyAddr, "listen tcp4 " + busyAddr + ": bind: address already in use"},
      {"too many colons", false, "tcp4", "::1:80", "dial tcp4 ::1:80: address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error err = c.listen ? platform::Listen(c.network, c.address).err : platform::Dial(c.network, c.address).err;
    EXPECT_EQ(err.Text(), c.want);
  }
  // Names under .invalid are reserved and do not resolve. Only the beginning of the text is
  // compared, because the reason after it comes from the system's resolver; rfind with position 0
  // matches at the start alone.
  const std::string lookup = platform::Dial("tcp4", "nosuch.invalid:80").err.Text();
  EXPECT_EQ(lookup.rfind("dial tcp4 nosuch.invalid:80: lookup nosuch.invalid: ", 0), 0u) << lookup;
  ASSERT_FALSE(busy->Close());
}

TEST(Tcp, AcceptErrorsTellAPassingShortageFromTheEnd) {
  struct Case {
    int code;
    bool temporary;
  };
  const Case cases[] = {
      {EMFILE, true},       {ENFILE, true},      {ENOBUFS, true},     {ENOMEM, true},
      {ECONNABORTED, true}, {EPROTO, true},      {ENETUNREACH, true}, {EINTR, true},
      {EBADF, false},       {EINVAL, false},     {ENOTSOCK, false},   {EFAULT, false},
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsTemporaryAcceptError(c.code), c.temporary) << c.code;
}

TEST(Tcp, AcceptWithoutADescriptorFailsWithItsCodeAndTheConnectionWaits) {
  auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(err);
  testsupport::SpareSocket client;
  platform::ConnResult refused;
  // An error made first: the sanitizers check a type the first time they meet it, and that check
  // needs descriptors of its own.
  (void)platform::Error::New("before the shortage");
  {
    testsupport::FdShortage shortage;
    ASSERT_TRUE(client.Connect(listener->Addr()));
    refused = listener->Accept();
  }
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.code, EMFILE);
  EXPECT_TRUE(platform::IsTemporaryAcceptError(refused.code));
  EXPECT_EQ(refused.err.Text(), "accept tcp4 " + listener->Addr() + ": too many open files");

  // Once descriptors are back, the same connection is accepted; a closed listener is the end.
  auto [conn, acceptErr] = listener->Accept();
  ASSERT_FALSE(acceptErr) << acceptErr.Text();
  EXPECT_NE(conn, nullptr);
  ASSERT_FALSE(listener->Close());
  const platform::ConnResult closed = listener->Accept();
  ASSERT_TRUE(closed.err);
  EXPECT_FALSE(platform::IsTemporaryAcceptError(closed.code));
}

}  // namespace
