#pragma once
// Test support: a WebSocket client built on Beast. `Open` connects a stream and upgrades it, for the
// asynchronous clients of the benchmark and the load tests; `WsClient` drives one connection step by
// step, each step bounded by a deadline, for the unit tests.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/network.hpp"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using WsStream = websocket::stream<asio::ip::tcp::socket>;

inline constexpr auto kWsDeadline = std::chrono::seconds(30);

// The port of an address "host:port"; 0 when it has none.
inline uint16_t PortOf(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  uint32_t port = 0;
  for (const char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port > 65535 ? 0 : static_cast<uint16_t>(port);
}

// The port a started server listens on, waiting up to `wait` for it; 0 when it never listened.
inline uint16_t ListenPort(const network::WebsocketServer& server, std::chrono::milliseconds wait) {
  return PortOf(server.ListenAddr(wait));
}

// Connects `ws` to 127.0.0.1:`port` and upgrades on `path`, set up as a common client is: no Nagle
// delay, each message one frame, any size taken. `receiveBuffer` > 0 shrinks the socket's receive
// buffer first, so that a client that stops reading soon holds up the server's writes.
inline asio::awaitable<beast::error_code> Open(WsStream& ws, uint16_t port, std::string path, int receiveBuffer = 0) {
  using tcp = asio::ip::tcp;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  tcp::socket& socket = ws.next_layer();
  beast::error_code ec;
  if (receiveBuffer > 0) {
    socket.open(tcp::v4(), ec);
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    if (ec) co_return ec;
  }
  auto [connectErr] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tok);
  if (connectErr) co_return connectErr;
  socket.set_option(tcp::no_delay(true), ec);
  ws.auto_fragment(false);
  ws.read_message_max(0);
  auto [handshakeErr] = co_await ws.async_handshake("127.0.0.1", path, tok);
  co_return handshakeErr;
}

struct WsMessage {
  bool binary = false;
  std::string data;
};

// One client on a context of its own, run by the calling thread within each step. Reads happen only
// inside Read, Ping and Close, so a client that makes none of these stops reading, as a stalled
// peer does. Not thread-safe.
class WsClient {
 public:
  WsClient(uint16_t port, std::string path, int receiveBuffer = 0) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    bool done = false;
    asio::co_spawn(ioc_, Open(ws_, port, std::move(path), receiveBuffer),
                   [this, &done](std::exception_ptr, beast::error_code ec) {
                     openError_ = ec;
                     done = true;
                   });
    if (!Run([&] { return done; }, false)) openError_ = asio::error::timed_out;
  }
  ~WsClient() { Drop(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Whether the connection and the upgrade succeeded; Error says why not.
  bool Ok() const { return !openError_; }
  beast::error_code Error() const { return openError_; }

  // One frame: a whole message when `fin`, else the first or a middle part of one (the type of a
  // message is that of its first frame).
  bool Send(std::string_view data, bool binary = false, bool fin = true) {
    ws_.binary(binary);
    bool done = false;
    beast::error_code err;
    ws_.async_write_some(fin, asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
      err = ec;
      done = true;
    });
    return Run([&] { return done; }, false) && !err;
  }

  // The next message; nullopt when the stream ends or the deadline passes first.
  std::optional<WsMessage> Read() {
    if (!Run([&] { return !inbox_.empty() || readError_; }, true) || inbox_.empty()) return std::nullopt;
    WsMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  // Messages read but not yet taken by Read (Ping and Close read on while they wait).
  size_t Pending() const { return inbox_.size(); }

  // Sends a ping and waits for a pong: its payload, or nullopt.
  std::optional<std::string> Ping(std::string_view payload) {
    const size_t before = pongs_.size();
    bool sent = false;
    beast::error_code err;
    ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code ec) {
      err = ec;
      sent = true;
    });
    if (!Run([&] { return sent && (pongs_.size() > before || readError_); }, true) || err) return std::nullopt;
    if (pongs_.size() == before) return std::nullopt;
    return pongs_[before];
  }

  // Sends a close frame and reads until the server's close frame ends the stream: the code and
  // reason of that frame, or nullopt when the stream ended otherwise.
  std::optional<websocket::close_reason> Close(websocket::close_code code, std::string_view reason = {}) {
    StartRead();  // so that messages still on their way stay for Read rather than being dropped
    bool done = false;
    beast::error_code err;
    ws_.async_close(websocket::close_reason(code, reason), [&](beast::error_code ec) {
      err = ec;
      done = true;
    });
    if (!Run([&] { return done && readError_; }, true)) return std::nullopt;
    // Whichever of the close and the pending read takes the server's close frame ends the handshake;
    // the other ends as aborted.
    if (err && readError_ != websocket::error::closed) return std::nullopt;
    return ws_.reason();
  }

  // Ends the TCP connection without a close frame.
  void Drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
    // The pending steps end with an error now; run them out, so that none outlives its caller.
    ioc_.restart();
    ioc_.run_for(kWsDeadline);
  }

 private:
  // Runs the handlers until `done` holds, keeping a read pending when `read`. False when it cannot
  // hold any more, or at the deadline, when the connection is dropped so that no handler of this step
  // runs after it.
  bool Run(const std::function<bool()>& done, bool read) {
    const auto deadline = std::chrono::steady_clock::now() + kWsDeadline;
    while (!done()) {
      if (read) StartRead();
      ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0 && !done()) {
        if (std::chrono::steady_clock::now() >= deadline) Drop();
        return false;
      }
    }
    return true;
  }

  void StartRead() {
    if (reading_ || readError_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        readError_ = ec;
        return;
      }
      inbox_.push_back({ws_.got_binary(), beast::buffers_to_string(buffer_.data())});
      buffer_.consume(buffer_.size());
    });
  }

  asio::io_context ioc_{1};
  WsStream ws_{ioc_};
  beast::error_code openError_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  beast::error_code readError_;  // set once the read side has ended
  std::deque<WsMessage> inbox_;
  std::vector<std::string> pongs_;
};

}  // namespace testsupport
