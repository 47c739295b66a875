#pragma once
// Test support for the WebSocket server: a receiver that records every call and echoes, servers
// that live as long as the test process (their handlers stay on the process-wide router), a raw
// TCP client that speaks frames byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/network.hpp"
#include "tests/support/ws_client.hpp"

namespace wstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = 30s;

struct Event {
  enum class Kind { Connected, Message, Disconnected };
  Kind kind;
  uint64_t clientid = 0;
  int64_t msgtype = 0;
  std::string data;  // the message, or the disconnect's error text
};

// Records every call; echoes each message with its own type unless `onMessage` says otherwise.
class RecordingReceiver final : public network::IMessageReceiver {
 public:
  // Returns true when it has handled the message itself (no echo).
  std::function<bool(network::IWebsocketServer&, uint64_t, int64_t, const std::string&)> onMessage;

  void OnConnected(network::IWebsocketServer&, uint64_t clientid) override {
    Add({Event::Kind::Connected, clientid, 0, {}});
  }
  void OnDisconnect(network::IWebsocketServer&, uint64_t clientid, platform::Error err) override {
    Add({Event::Kind::Disconnected, clientid, 0, err.Text()});
  }
  void OnRecvMsg(network::IWebsocketServer& server, uint64_t clientid, int64_t msgtype, std::string data) override {
    Add({Event::Kind::Message, clientid, msgtype, data});
    if (onMessage && onMessage(server, clientid, msgtype, data)) return;
    server.SendMsg(clientid, msgtype, std::move(data));
  }

  // Waits until `pred` holds for the events so far; false at the deadline.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::seconds deadline = kDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return pred(events_); });
  }
  // The first event of `kind` for `clientid`, waiting for it.
  std::optional<Event> WaitEvent(Event::Kind kind, uint64_t clientid) {
    std::optional<Event> found;
    WaitFor([&](const std::vector<Event>& events) {
      for (const Event& e : events) {
        if (e.kind == kind && e.clientid == clientid) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The number of the n-th (from 0) connected client, waiting for it; 0 at the deadline.
  uint64_t WaitConnected(size_t n) {
    uint64_t id = 0;
    WaitFor([&](const std::vector<Event>& events) {
      size_t seen = 0;
      for (const Event& e : events) {
        if (e.kind == Event::Kind::Connected && seen++ == n) {
          id = e.clientid;
          return true;
        }
      }
      return false;
    });
    return id;
  }
  std::vector<Event> Events() {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  std::vector<Event> EventsOf(uint64_t clientid) {
    std::vector<Event> out;
    for (Event& e : Events()) {
      if (e.clientid == clientid) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  void Add(Event e) {
    {
      std::scoped_lock lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A server and its receiver, kept until the process ends like the program's own.
struct TestServer {
  network::WebsocketServer server;
  RecordingReceiver receiver;
  std::string path;
  uint16_t port = 0;
};

using testsupport::PortOf;

// A new server on a fresh path, listening on a port the system picks. `onMessage` is set before
// the server starts, so that every receiver call sees it.
inline TestServer& StartServer(std::string_view name, decltype(RecordingReceiver::onMessage) onMessage = nullptr) {
  static std::mutex mutex;
  // Never destroyed, not even at exit: handlers and ending clients may still use them then.
  static auto* servers = new std::deque<TestServer>();
  static int counter = 0;
  TestServer* s;
  {
    std::scoped_lock lock(mutex);
    s = &servers->emplace_back();
    s->path = "/" + std::string(name) + "-" + std::to_string(++counter);
  }
  s->receiver.onMessage = std::move(onMessage);
  s->server.Init(s->path, 0, &s->receiver, false);
  s->server.Start();
  s->port = testsupport::ListenPort(s->server, kDeadline);
  EXPECT_NE(s->port, 0) << "the server did not start listening";
  return *s;
}

// A blocking TCP client with a deadline on every read.
class RawConn {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer, so that a client that stops reading
  // holds up the server's writes soon.
  explicit RawConn(uint16_t port, int receiveBuffer = 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    EXPECT_TRUE(connected_) << "connect to port " << port;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Shuts the sending side (FIN) without closing.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `n` bytes are buffered; false at the end of the stream or the deadline.
  bool Need(size_t n) {
    const auto until = Clock::now() + kDeadline;
    while (buffered_.size() < n) {
      if (!Fill(until)) return false;
    }
    return true;
  }
  std::string Take(size_t n) {
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }
  // Reads up to and including `delimiter`; empty when it never comes.
  std::string ReadUntil(std::string_view delimiter) {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      const size_t at = buffered_.find(delimiter);
      if (at != std::string::npos) return Take(at + delimiter.size());
      if (!Fill(until)) return {};
    }
  }
  // Reads everything until the peer closes; `closed` tells whether it did before the deadline.
  std::string ReadToEnd(bool* closed) {
    const auto until = Clock::now() + kDeadline;
    while (Fill(until)) {
    }
    *closed = eof_;
    return Take(buffered_.size());
  }

  // One frame from the server: unmasked, any length.
  struct Frame {
    bool fin = false;
    int opcode = -1;
    std::string payload;
  };
  std::optional<Frame> ReadFrame() {
    if (!Need(2)) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(buffered_[0]);
    const auto b1 = static_cast<uint8_t>(buffered_[1]);
    size_t header = 2;
    uint64_t len = b1 & 0x7f;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    if (!Need(header)) return std::nullopt;
    if (header > 2) {
      len = 0;
      for (size_t i = 2; i < header; ++i) len = (len << 8) | static_cast<uint8_t>(buffered_[i]);
    }
    if ((b1 & 0x80) != 0) {
      ADD_FAILURE() << "the server masked a frame";
      return std::nullopt;
    }
    if (!Need(header + len)) return std::nullopt;
    Take(header);
    return Frame{(b0 & 0x80) != 0, b0 & 0x0f, Take(static_cast<size_t>(len))};
  }

  bool eof() const { return eof_; }

  // Whether the peer has closed its socket, not only shut its sending side: what we send then is
  // answered with a reset. Waits at most kDeadline.
  bool PeerClosed() {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return errno == EPIPE || errno == ECONNRESET;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) < 0) return errno == ECONNRESET;
    }
    return false;
  }

 private:
  bool Fill(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffered_;
};

// A client frame, masked as a client must (`masked` false breaks the rule on purpose).
inline std::string ClientFrame(int opcode, std::string_view payload, bool fin = true, bool masked = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return out;
}

inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string UpgradeRequest(const std::string& path, std::string_view extra = {}) {
  std::string out = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  out += "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(kSampleKey) + "\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

inline std::string SwitchingReply() {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(kSampleAccept) + "\r\n\r\n";
}

// A raw client that has completed the handshake.
inline std::unique_ptr<RawConn> Upgraded(const TestServer& s, int receiveBuffer = 0) {
  auto conn = std::make_unique<RawConn>(s.port, receiveBuffer);
  EXPECT_TRUE(conn->Send(UpgradeRequest(s.path)));
  EXPECT_EQ(conn->ReadUntil("\r\n\r\n"), SwitchingReply());
  return conn;
}

}  // namespace wstest
