#include "network/ws_client.hpp"

#include "platform/annotations.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <condition_variable>
#include <mutex>

namespace network {

namespace asio = boost::asio;

namespace {

// Counts the client records alive, so tests can see that a client's end releases it.
struct LiveCount {
  std::mutex mutex;
  std::condition_variable changed;
  size_t n GUARDED_BY(mutex) = 0;

  void Add(bool up) {
    {
      std::scoped_lock lock(mutex);
      up ? ++n : --n;
    }
    changed.notify_all();
  }
};

LiveCount& Live() {
  static auto* live = new LiveCount();  // never destroyed: clients may end during exit
  return *live;
}

}  // namespace

namespace internal {

// A close code the library takes although RFC 6455 defines none at or above it.
constexpr unsigned kFirstUndefinedCloseCode = 5000;

size_t FrameGuard::Scan(unsigned char* data, size_t n, bool mayHold) {
  if (hugeLength_) {
    const size_t zero = std::min(zeroLeft_, n);
    std::fill(data, data + zero, 0);
    zeroLeft_ -= zero;
    return n;
  }
  size_t i = 0;
  while (i < n) {
    if (inPayload_) {
      const uint64_t at = length_ - left_;  // offset in the payload
      if (close_ && length_ >= 2 && at < 2) {
        const unsigned char* key = (head_[1] & 0x80) != 0 ? head_ + need_ - 4 : nullptr;
        if (at == 0) {
          if (i + 1 == n && mayHold) return i;
          code0_ = data[i];
        } else {
          const unsigned code = (unsigned(code0_ ^ (key ? key[0] : 0)) << 8) | unsigned(data[i] ^ (key ? key[1] : 0));
          // The first byte can only be rewritten while it is in this buffer; it always is when it
          // could be held back.
          if (code >= kFirstUndefinedCloseCode && i > 0) {
            data[i - 1] = key ? key[0] : 0;  // code 0: the library fails it as an invalid code
            data[i] = key ? key[1] : 0;
          }
        }
        ++i;
        --left_;
      } else {
        const size_t skip = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
        i += skip;
        left_ -= skip;
      }
      if (left_ == 0) {
        inPayload_ = false;
        have_ = 0;
        need_ = 2;
      }
      continue;
    }
    head_[have_++] = data[i];
    if (have_ == 2) {
      const unsigned len7 = head_[1] & 0x7f;
      need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
    }
    if (have_ == 3 && (head_[1] & 0x7f) == 127 && (head_[2] & 0x80) != 0) {
      // Zero the 8-byte length: the library refuses a length that fits a shorter form. What
      // follows is never looked at: the library ends the connection on this head.
      hugeLength_ = true;
      zeroLeft_ = 8;
      return Scan(data + i, n - i, false) + i;
    }
    ++i;
    if (have_ == need_) {
      const unsigned len7 = head_[1] & 0x7f;
      length_ = len7;
      if (len7 >= 126) {
        length_ = 0;
        for (size_t j = 2; j < (len7 == 126 ? 4u : 10u); ++j) length_ = (length_ << 8) | head_[j];
      }
      close_ = (head_[0] & 0x0f) == 0x8;
      left_ = length_;
      inPayload_ = left_ > 0;
      if (!inPayload_) {
        have_ = 0;
        need_ = 2;
      }
    }
  }
  return n;
}

void OpenReplyWindow(const std::shared_ptr<TransportState>& state) {
  state->replying = true;
  state->replyStart = std::chrono::steady_clock::now();
  if (state->timerSet) return;  // its handler moves on to this window
  struct Expired {
    std::weak_ptr<TransportState> weak;
    void operator()(boost::system::error_code ec) const {
      auto state = weak.lock();
      if (ec || !state) return;  // the transport is gone
      state->timerSet = false;
      if (!state->replying) return;  // nothing to write: the timer rests until the next read
      const auto deadline = state->replyStart + kControlDeadline;
      if (std::chrono::steady_clock::now() < deadline) {
        state->timerSet = true;
        state->timer.expires_at(deadline);
        state->timer.async_wait(asio::bind_executor(state->socket.get_executor(), Expired{weak}));
        return;
      }
      // The client does not take our replies: end the connection; the library's read then fails.
      state->timedOut = true;
      boost::system::error_code ignored;
      state->socket.close(ignored);
    }
  };
  state->timerSet = true;
  state->timer.expires_at(state->replyStart + kControlDeadline);
  state->timer.async_wait(asio::bind_executor(state->socket.get_executor(), Expired{state}));
}

}  // namespace internal

bool internal::WaitLiveClients(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(Live().mutex);
  return Live().changed.wait_for(lock, timeout, [n] { return Live().n == n; });
}

WSClient::WSClient(uint64_t id, internal::WsStream stream)
    : clientid(id), conn(std::move(stream)), bwritemsg(conn.get_executor(), kClientQueueCapacity) {
  Live().Add(true);
}

WSClient::~WSClient() { Live().Add(false); }

asio::awaitable<void> WSClient::startSendMsg() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, message] = co_await bwritemsg.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the queue is closed: the client is gone
    // Only data messages can be written as messages; anything else is dropped like a failed write.
    if (message.msgtype != kTextMessage && message.msgtype != kBinaryMessage) continue;
    conn.text(message.msgtype == kTextMessage);
    // A failed write loses its message; the client stays until its reader sees the end.
    auto [writeEc, n] = co_await conn.async_write(asio::buffer(message.bwritemsg), asio::as_tuple(asio::use_awaitable));
    (void)writeEc;
    (void)n;
  }
}

bool WSClient::Queue(WSMessage message) { return bwritemsg.try_send(boost::system::error_code(), std::move(message)); }

void WSClient::CloseQueue() { bwritemsg.close(); }

}  // namespace network
