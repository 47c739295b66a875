// Load on the call engine with nothing lost: a million calls from 64 callers over one TCP link and
// over the in-memory pipe, every reply equal to its own argument; and hostile peers on the call
// port (a thousand idle connections, absurd length prefixes, huge messages that never finish)
// while the server keeps answering others and its memory stays bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/stream.hpp"
#include "rpc/rpc.hpp"
#include "rpc/server.hpp"
#include "tests/reliability/load_util.hpp"
#include "tests/support/call_records.hpp"

namespace loadrec {

using callrec::CTestData;

class CTest {
 public:
  platform::Error RPC_LogTicker2(CTestData* args, CTestData* quo) {
    *quo = *args;
    return {};
  }
  BOOST_DESCRIBE_CLASS(CTest, (), (RPC_LogTicker2), (), ())
};

}  // namespace loadrec

namespace {

using loadrec::CTestData;
using namespace std::chrono_literals;

// A call server with the test service, accepting on a loopback port of the system's choice.
class ServedPort {
 public:
  ServedPort() {
    EXPECT_FALSE(server_.RegisterName("CTest", &service_));
    platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
    EXPECT_FALSE(l.err) << l.err.Text();
    listener_ = std::move(l.listener);
    addr_ = listener_->Addr();
    accept_ = std::thread([this] { server_.Accept(*listener_); });
  }
  ~ServedPort() {
    (void)listener_->Close();
    accept_.join();
  }
  rpc::Server& server() { return server_; }
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1))); }

 private:
  rpc::Server server_;
  loadrec::CTest service_;
  std::unique_ptr<platform::Listener> listener_;
  std::string addr_;
  std::thread accept_;
};

// `callers` threads share `client` for `total` calls in all; returns the calls whose reply was not
// their own argument, and fails the test on any call error.
int64_t Hammer(rpc::Client& client, int callers, int64_t total) {
  std::atomic<int64_t> mixed{0};
  std::atomic<int64_t> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      const int64_t mine = total / callers + (t < total % callers ? 1 : 0);
      for (int64_t i = 0; i < mine; ++i) {
        const CTestData args{t, i, fmt::format("{}/{}", t, i)};
        CTestData reply;
        if (platform::Error err = client.Call("CTest.RPC_LogTicker2", &args, &reply); err) {
          if (failed.fetch_add(1) == 0) ADD_FAILURE() << "call failed: " << err.Text();
          continue;
        }
        if (!(reply == args)) mixed.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  return mixed.load();
}

const int64_t kCalls = loadtest::Count("LOAD_CALLS", 1'000'000);
const int64_t kPipeCalls = loadtest::Count("LOAD_PIPE_CALLS", 1'000'000);
constexpr int kCallers = 64;

TEST(CallLoad, MillionCallsOverOneTcpLink) {
  ServedPort port;
  rpc::DialResult d = rpc::Dial("tcp", port.addr());
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(Hammer(*d.client, kCallers, kCalls), 0);
  (void)d.client->Close();
}

TEST(CallLoad, MillionCallsOverTheInMemoryLink) {
  rpc::Server server;
  loadrec::CTest service;
  ASSERT_FALSE(server.RegisterName("CTest", &service));
  platform::Pipe pipe = platform::NewPipe();
  std::thread serving([&server, conn = std::move(pipe.second)]() mutable { server.ServeConn(std::move(conn)); });
  auto client = rpc::NewClient(std::move(pipe.first));
  EXPECT_EQ(Hammer(*client, kCallers, kPipeCalls), 0);
  (void)client->Close();
  serving.join();
}

// A raw loopback connection to `port`, with receive and send time limits.
int RawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closes `fd` (end of stream or reset) before the receive time limit.
bool ServerCloses(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Answers a fresh client's call within a few seconds: the server is not stalled.
void ExpectServing(const std::string& addr) {
  rpc::DialResult d = rpc::Dial("tcp", addr);
  ASSERT_FALSE(d.err) << d.err.Text();
  const CTestData args{1, 2, "still serving"};
  CTestData reply;
  auto done = std::make_shared<rpc::DoneQueue>(1);
  auto call = d.client->Go("CTest.RPC_LogTicker2", &args, &reply, done);
  const auto taken = done->RecvFor(10s);
  ASSERT_EQ(taken.status, rpc::DoneQueue::Status::Value) << "no answer within 10 s";
  EXPECT_FALSE(call->Error) << call->Error.Text();
  EXPECT_EQ(reply, args);
  (void)d.client->Close();
}

std::string Uvarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

TEST(HostilePeers, ThousandIdleConnectionsDoNotStopServing) {
  const uint64_t limit = loadtest::RaiseFileLimit();
  const int64_t idle = std::min<int64_t>(1000, (static_cast<int64_t>(limit) - 200) / 2);
  ASSERT_GT(idle, 100) << "descriptor limit too low: " << limit;
  if (idle < 1000) std::fprintf(stderr, "descriptor limit %llu: %lld idle connections\n",
                                static_cast<unsigned long long>(limit), static_cast<long long>(idle));
  ServedPort port;
  ExpectServing(port.addr());
  const int64_t before = loadtest::RssKiB();
  std::vector<int> fds;
  for (int64_t i = 0; i < idle; ++i) {
    const int fd = RawConnect(port.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  ExpectServing(port.addr());
  const int64_t grown = loadtest::RssKiB() - before;
  // A reader thread and a read buffer per connection: well under a megabyte each.
  EXPECT_LT(grown, idle * 512) << "resident memory grew by " << grown << " KiB for " << idle << " idle peers";
  for (int fd : fds) ::close(fd);
  ExpectServing(port.addr());
}

TEST(HostilePeers, LengthPrefixBeyondTheCapEndsOnlyThatConnection) {
  ServedPort port;
  const int64_t before = loadtest::RssKiB();
  for (uint64_t len : {uint64_t{2} << 30, ~uint64_t{0}}) {
    const int fd = RawConnect(port.port());
    ASSERT_GE(fd, 0);
    const std::string prefix = Uvarint(len);
    ASSERT_EQ(::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL), static_cast<ssize_t>(prefix.size()));
    EXPECT_TRUE(ServerCloses(fd)) << "a length prefix of " << len << " did not end the connection";
    ::close(fd);
  }
  ExpectServing(port.addr());
  EXPECT_LT(loadtest::RssKiB() - before, 64 * 1024) << "memory grew on refused length prefixes";
}

TEST(HostilePeers, MessagesThatNeverFinishHoldOnlyWhatArrived) {
  ServedPort port;
  const int64_t before = loadtest::RssKiB();
  constexpr int kPeers = 64;
  constexpr size_t kSent = 64 * 1024;
  std::vector<int> fds;
  const std::string prefix = Uvarint((uint64_t{1} << 30) - 1);  // just under the cap
  const std::string filler(kSent, '\x01');
  for (int i = 0; i < kPeers; ++i) {
    const int fd = RawConnect(port.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL), static_cast<ssize_t>(prefix.size()));
    ASSERT_EQ(::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL), static_cast<ssize_t>(filler.size()));
    fds.push_back(fd);
  }
  ExpectServing(port.addr());
  const int64_t grown = loadtest::RssKiB() - before;
  // Buffers grow with the bytes received, not with the length announced: 64 peers x 64 KiB, a few
  // times over for doubling, and nowhere near 64 GiB.
  EXPECT_LT(grown, 128 * 1024) << "resident memory grew by " << grown << " KiB";
  for (int fd : fds) ::close(fd);
  ExpectServing(port.addr());
}

}  // namespace
