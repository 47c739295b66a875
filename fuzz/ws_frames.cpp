// The WebSocket server after a valid handshake: each input is one client's bytes after the upgrade
// (arbitrary frames, masked or not, fragments, control frames, garbage) to a loopback server whose
// receiver echoes every message. The server must end the client once its bytes run out, and the
// receiver must see, per client, OnConnected, its messages, and exactly one OnDisconnect.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/loopback_client.hpp"
#include "network/network.hpp"
#include "platform/error.hpp"

namespace {

class EchoReceiver final : public network::IMessageReceiver {
 public:
  void OnConnected(network::IWebsocketServer&, uint64_t clientid) override {
    std::scoped_lock lock(mutex_);
    if (!live_.insert(clientid).second) Fail("a client number was given twice");
  }
  void OnDisconnect(network::IWebsocketServer&, uint64_t clientid, platform::Error) override {
    std::scoped_lock lock(mutex_);
    if (live_.erase(clientid) != 1) Fail("OnDisconnect for a client that is not connected");
    ++gone_;
    changed_.notify_all();
  }
  void OnRecvMsg(network::IWebsocketServer& server, uint64_t clientid, int64_t msgtype, std::string data) override {
    {
      std::scoped_lock lock(mutex_);
      if (live_.count(clientid) == 0) Fail("a message for a client that is not connected");
    }
    if (msgtype != network::kTextMessage && msgtype != network::kBinaryMessage) Fail("a message of a bad type");
    (void)server.SendMsg(clientid, network::kTextMessage, std::move(data));
  }

  // Waits until `count` clients in all have gone.
  bool WaitGone(uint64_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return gone_ >= count; });
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint64_t> live_;
  uint64_t gone_ = 0;
};

EchoReceiver* g_receiver = nullptr;
uint16_t g_port = 0;
uint64_t g_clients = 0;

constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static EchoReceiver receiver;
  static network::WebsocketServer server;  // kept for the life of the process, like the service's
  g_receiver = &receiver;
  server.Init("/ws", 0, &receiver, false);
  server.Start();
  const std::string addr = server.ListenAddr(std::chrono::seconds(10));
  if (addr.empty()) {
    std::fprintf(stderr, "fuzz: the WebSocket listener did not start\n");
    std::abort();
  }
  g_port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = fuzzutil::ConnectLoopback(g_port, std::chrono::seconds(15));
  // The handshake first, and its whole reply, so that the input lands on an upgraded connection.
  std::string head;
  ssize_t sent;
  while ((sent = ::send(fd, kHandshake.data(), kHandshake.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(kHandshake.size())) EchoReceiver::Fail("handshake not sent");
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) EchoReceiver::Fail("no handshake reply");
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) EchoReceiver::Fail("handshake refused");
  ++g_clients;

  const auto ex = fuzzutil::SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), true);
  if (!ex.closed) EchoReceiver::Fail("server kept the client after its bytes ended");
  if (!g_receiver->WaitGone(g_clients, std::chrono::seconds(15))) EchoReceiver::Fail("no OnDisconnect for a client");
  return 0;
}
