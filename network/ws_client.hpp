#pragma once
// Internal to network. One accepted WebSocket client and the transport under its stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "network/network.hpp"
#include "platform/mutex.hpp"
#include "platform/annotations.hpp"
#include "platform/error.hpp"

namespace network::internal {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using StrandSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// The library's control replies (pong, the close reply) get this long to be written.
inline constexpr std::chrono::seconds kControlDeadline{1};

// Watches the bytes a client sends for what RFC 6455 forbids and the library lets through: a 64-bit
// payload length with its top bit set, and a close code of 5000 or more. It rewrites such a frame in
// place, before the library parses it, into one the library itself fails with close code 1002: the
// length becomes 0 in the 8-byte form (not the shortest form), the close code becomes 0. Only frame
// heads and the first two bytes of close payloads are looked at. Used on the client's strand only.
class FrameGuard {
 public:
  // Scans `n` bytes just read, rewriting them as needed; returns how many the library may have. One
  // less than `n` when the last byte is the first byte of a close code: it is held back (the caller
  // hands it out again, first, with the next read), since the code is judged by both bytes at once.
  // `mayHold` false: all `n` are taken.
  size_t Scan(unsigned char* data, size_t n, bool mayHold);
  // Whether a frame's length had its top bit set (the library then reports a length not in its
  // shortest form).
  bool HugeLength() const { return hugeLength_; }

 private:
  unsigned char head_[14] = {};
  size_t have_ = 0;        // bytes of the current head seen
  size_t need_ = 2;        // bytes the current head has
  uint64_t left_ = 0;      // payload bytes of the current frame still to come
  uint64_t length_ = 0;    // payload length of the current frame
  bool inPayload_ = false;
  bool close_ = false;     // the current frame is a close frame
  unsigned char code0_ = 0;  // the first byte of its close code, as sent (masked)
  bool hugeLength_ = false;  // set once; the library fails the connection on that head
  size_t zeroLeft_ = 0;      // bytes of that head's length still to zero
};

// What a client's transport keeps beside its socket, shared with the deadline's timer handler.
struct TransportState {
  explicit TransportState(StrandSocket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  StrandSocket socket;
  boost::asio::steady_timer timer;
  FrameGuard guard;
  bool held = false;  // one byte held back by the guard, handed out first by the next read
  unsigned char heldByte = 0;
  // Between the end of a socket read and the next read (or the end of the library's read), the
  // library may have control replies to write; they must be done within kControlDeadline.
  bool replying = false;
  std::chrono::steady_clock::time_point replyStart;
  bool timerSet = false;
  bool timedOut = false;  // a control reply missed its deadline: the connection was ended
  bool closeReceived = false;  // the client's close frame arrived
};

// Ends the connection when the library's control replies take longer than kControlDeadline.
void OpenReplyWindow(const std::shared_ptr<TransportState>& state);

// The completion of a socket read under a client's stream: hands the bytes through the frame guard
// and opens the reply window before the library sees them. Keeps the library handler's executor,
// allocator and cancellation slot.
template <class Handler>
struct GuardedRead {
  std::shared_ptr<TransportState> state;
  unsigned char* data;
  size_t capacity;
  size_t held;  // bytes of `data` put there from the held byte before the socket read
  Handler handler;

  void operator()(boost::system::error_code ec, size_t n) {
    OpenReplyWindow(state);
    const size_t total = held + n;
    const size_t given = state->guard.Scan(data, total, capacity > 1);
    if (given < total) {
      state->held = true;
      state->heldByte = data[total - 1];
    }
    std::move(handler)(ec, given);
  }
};

// The TCP socket under a client's WebSocket stream. It forwards everything, except that while
// muted its synchronous writes go nowhere: the stream's own handshake reply is dropped so that we
// write ours, which carries no Server header (the library always adds one). Its asynchronous reads
// pass through the frame guard and the reply deadline.
// Confined to the client's strand once the handshake is done.
class Transport {
 public:
  using executor_type = Strand;
  using next_layer_type = StrandSocket;
  using lowest_layer_type = StrandSocket;

  explicit Transport(StrandSocket socket) : state_(std::make_shared<TransportState>(std::move(socket))) {}
  Transport(Transport&&) = default;
  Transport& operator=(Transport&&) = default;

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  StrandSocket& next_layer() noexcept { return state_->socket; }
  const StrandSocket& next_layer() const noexcept { return state_->socket; }
  void Mute(bool muted) { muted_ = muted; }

  // The library's read has returned: nothing of it is left to write.
  void EndReplies() { state_->replying = false; }
  void MarkCloseReceived() { state_->closeReceived = true; }
  bool CloseReceived() const { return state_->closeReceived; }
  bool TimedOut() const { return state_->timedOut; }
  bool HugeLength() const { return state_->guard.HugeLength(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return state_->socket.read_some(buffers);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return state_->socket.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    if (muted_) return boost::asio::buffer_size(buffers);
    return state_->socket.write_some(buffers);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (muted_) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    return state_->socket.write_some(buffers, ec);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [state = state_](auto handler, asio::mutable_buffer buffer) {
          state->replying = false;  // the library waits for the client again
          auto* data = static_cast<unsigned char*>(buffer.data());
          size_t held = 0;
          if (state->held && buffer.size() > 0) {
            data[0] = state->heldByte;
            state->held = false;
            held = 1;
          }
          GuardedRead<decltype(handler)> done{state, data, buffer.size(), held, std::move(handler)};
          state->socket.async_read_some(asio::buffer(data + held, buffer.size() - held), std::move(done));
        },
        token, boost::beast::buffers_front(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return state_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<TransportState> state_;
  bool muted_ = false;
};

// The end of the closing handshake, or of a failed connection: our FIN goes after the close frame and
// the connection ends at once, without waiting for the client's FIN (the library then closes the
// socket). A client that never closes its side holds nothing.
inline void teardown(boost::beast::role_type, Transport& t, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  t.next_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, Transport& t, Handler&& handler) {
  boost::system::error_code ignored;
  t.next_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  boost::asio::post(t.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code()));
}

using WsStream = boost::beast::websocket::stream<Transport>;

// Test seam: waits at most `timeout` until exactly `n` client records are alive; whether they are.
bool WaitLiveClients(size_t n, std::chrono::milliseconds timeout);

}  // namespace network::internal

// The guarded read's completion keeps every association of the library's handler.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, network::internal::GuardedRead<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const network::internal::GuardedRead<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const network::internal::GuardedRead<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace network {

// One connected client: its number, its upgraded connection, its reader's state and the messages
// waiting to be written to it. Shared: the server's table and the completion handlers of its
// pending read and write each hold it; it dies, releasing its connection and queue, once it has left
// the table and its last operation has completed.
// Thread-safe: Queue, StartWriter and CloseQueue may be called from any thread; the rest only on the
// client's strand.
class WSClient : public std::enable_shared_from_this<WSClient> {
 public:
  // What Queue did with a message.
  enum class Queued {
    kRefused,      // the client is gone or kClientQueueCapacity messages wait already
    kQueued,       // behind the message being written
    kStartWriter,  // the writer was idle: the caller must call StartWriter
  };

  // The first bytes of every message are read here, so that an idle client holds no buffer of its
  // own and a short message is handed over with only its bytes.
  static constexpr size_t kFirstReadBytes = 64;

  // The reader's state; used only on the strand.
  struct Reading {
    std::array<char, kFirstReadBytes> first{};
    std::string rest;        // the message so far, once it did not fit `first`
    size_t restUsed = 0;     // bytes of `rest` filled before the read in progress
    bool inRest = false;     // the read in progress goes to `rest`
    bool ended = false;      // the client has been ended; reads stop
    platform::Error failure;  // our own failure (not the connection's) that ends the client
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
  };

  WSClient(uint64_t clientid, internal::WsStream conn);
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Puts `message` behind the ones waiting; never waits. When the writer was idle the message
  // becomes the next to write and the caller, outside its locks, must call StartWriter.
  Queued Queue(WSMessage message);
  // Starts the idle writer on the message Queue gave it: at once when called on the client's strand,
  // else by a post to it. The writer writes each message as one final frame, in queue order; a failed
  // write loses its message. It stops when nothing waits, and for good once the queue is closed.
  void StartWriter();
  // Closes the queue: nothing more can be queued, what waits is dropped and the writer stops.
  void CloseQueue();

  uint64_t Id() const { return clientid; }
  internal::Strand Executor() { return conn.get_executor(); }
  internal::WsStream& Conn() { return conn; }
  Reading& Reader() { return reading_; }

 private:
  struct Written;
  void WriteCurrent();
  // The next waiting message into current_; false, with the writer idle, when there is none.
  bool TakeNext();

  const uint64_t clientid;
  internal::WsStream conn;  // read only by the reader, written only by the writer, on the strand
  Reading reading_;

  platform::Mutex outMutex_;
  // The messages behind the one being written; made when a second message waits, dropped when empty.
  std::unique_ptr<std::deque<WSMessage>> bwritemsg GUARDED_BY(outMutex_);
  bool writing_ GUARDED_BY(outMutex_) = false;  // current_ is being written, or is about to be
  bool closed_ GUARDED_BY(outMutex_) = false;
  // The message being written: set under outMutex_ by whoever makes the writer busy, then the
  // writer's alone (on the strand) until it is idle again.
  WSMessage current_;
};

}  // namespace network
