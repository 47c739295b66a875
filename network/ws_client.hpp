#pragma once
// Internal to network. One accepted WebSocket client and the transport under its stream.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "network/network.hpp"

namespace network::internal {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using StrandSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// The TCP socket under a client's WebSocket stream. It forwards everything, except that while
// muted its synchronous writes go nowhere: the stream's own handshake reply is dropped so that we
// write ours, which carries no Server header (the library always adds one).
// Confined to the client's strand once the handshake is done.
class Transport {
 public:
  using executor_type = Strand;
  using next_layer_type = StrandSocket;
  using lowest_layer_type = StrandSocket;

  explicit Transport(StrandSocket socket) : socket_(std::move(socket)) {}
  Transport(Transport&&) = default;
  Transport& operator=(Transport&&) = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  StrandSocket& next_layer() noexcept { return socket_; }
  const StrandSocket& next_layer() const noexcept { return socket_; }
  void Mute(bool muted) { muted_ = muted; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    if (muted_) return boost::asio::buffer_size(buffers);
    return socket_.write_some(buffers);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (muted_) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  StrandSocket socket_;
  bool muted_ = false;
};

// The closing handshake of the stream tears the TCP connection down like a plain socket's.
inline void teardown(boost::beast::role_type role, Transport& t, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, t.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, Transport& t, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, t.next_layer(), std::forward<Handler>(handler));
}

using WsStream = boost::beast::websocket::stream<Transport>;

// Test seam: waits at most `timeout` until exactly `n` client records are alive; whether they are.
bool WaitLiveClients(size_t n, std::chrono::milliseconds timeout);
using Outbox = boost::asio::experimental::basic_concurrent_channel<
    Strand, boost::asio::experimental::channel_traits<>, void(boost::system::error_code, WSMessage)>;

}  // namespace network::internal

namespace network {

// One connected client: its number, its upgraded connection and its queue of outgoing messages.
// Shared: the server's table, its reader and its writer each hold it; it dies, releasing its
// connection and queue, once it has left the table and both tasks have ended.
// Thread-safe: Queue and CloseQueue may be called from any thread; conn is used only on its strand.
class WSClient : public std::enable_shared_from_this<WSClient> {
 public:
  WSClient(uint64_t clientid, internal::WsStream conn);
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // The writer, on the client's strand: writes each queued message as one final frame, in queue
  // order; a failed write loses its message. Ends once the queue is closed.
  boost::asio::awaitable<void> startSendMsg();

  // Puts `message` on the queue; false when it is full or closed. Never waits.
  bool Queue(WSMessage message);
  // Closes the queue: nothing more can be queued, what is queued is dropped and the writer ends.
  void CloseQueue();

  uint64_t Id() const { return clientid; }
  internal::Strand Executor() { return conn.get_executor(); }
  internal::WsStream& Conn() { return conn; }

 private:
  const uint64_t clientid;
  internal::WsStream conn;  // read only by the reader, written only by the writer, on the strand
  internal::Outbox bwritemsg;
};

}  // namespace network
