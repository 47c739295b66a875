#include "network/ws_client.hpp"

#include "platform/mutex.hpp"
#include "platform/annotations.hpp"
#include "platform/log.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace network {

namespace asio = boost::asio;

namespace {

// Counts the client records alive, so tests can see that a client's end releases it.
struct LiveCount {
  platform::Mutex mutex;
  std::condition_variable changed;
  size_t n GUARDED_BY(mutex) = 0;

  void Add(bool up) {
    {
      platform::MutexLock lock(mutex);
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
  platform::UniqueLock lock(Live().mutex);
  return lock.WaitFor(Live().changed, timeout, [n] {
    Live().mutex.AssertHeld();
    return Live().n == n;
  });
}

WSClient::WSClient(uint64_t id, internal::WsStream stream) : clientid(id), conn(std::move(stream)) {
  Live().Add(true);
}

WSClient::~WSClient() { Live().Add(false); }

WSClient::Queued WSClient::Queue(WSMessage message) {
  platform::MutexLock lock(outMutex_);
  if (closed_) return Queued::kRefused;
  if (!writing_) {
    // The common case, a client with nothing in flight: no queue is made at all.
    writing_ = true;
    current_ = std::move(message);
    return Queued::kStartWriter;
  }
  try {
    if (!bwritemsg) bwritemsg = std::make_unique<std::deque<WSMessage>>();
    // A full queue refuses at once: waiting for room would stall the sender.
    if (bwritemsg->size() >= kClientQueueCapacity) return Queued::kRefused;
    bwritemsg->push_back(std::move(message));
  } catch (const std::bad_alloc&) {
    return Queued::kRefused;
  }
  return Queued::kQueued;
}

void WSClient::StartWriter() {
  // On the strand (the receiver answering its own client, say) the write starts here, with no
  // other thread woken.
  if (conn.get_executor().running_in_this_thread()) {
    WriteCurrent();
    return;
  }
  try {
    asio::post(conn.get_executor(), [self = shared_from_this()] { self->WriteCurrent(); });
  } catch (const std::exception& e) {
    // Without a write under way nothing would ever start one again: the message is lost instead.
    platform::StdLogger().Printf("websocket: cannot start a write: %s", e.what());
    platform::MutexLock lock(outMutex_);
    writing_ = false;
    current_ = WSMessage{};
  }
}

// The completion of a write: the client's next message, on its strand.
struct WSClient::Written {
  std::shared_ptr<WSClient> self;
  void operator()(boost::system::error_code, size_t) const {
    // A failed write loses its message; the client stays until its reader sees the end.
    self->current_ = WSMessage{};
    if (self->TakeNext()) self->WriteCurrent();
  }
};

void WSClient::WriteCurrent() {
  try {
    // Only data messages can be written as messages; anything else is dropped like a failed write.
    while (current_.msgtype != kTextMessage && current_.msgtype != kBinaryMessage) {
      current_ = WSMessage{};
      if (!TakeNext()) return;
    }
    conn.text(current_.msgtype == kTextMessage);
    conn.async_write(asio::buffer(current_.bwritemsg), Written{shared_from_this()});
  } catch (const std::exception& e) {
    // No write can be started (no memory): this client ends, as if its connection had failed.
    reading_.failure = platform::Error::New(std::string("websocket: ") + e.what());
    platform::StdLogger().Printf("websocket: client task failed: %s", e.what());
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(conn).close(ignored);
    current_ = WSMessage{};
    platform::MutexLock lock(outMutex_);
    writing_ = false;
  }
}

bool WSClient::TakeNext() {
  platform::MutexLock lock(outMutex_);
  if (closed_ || !bwritemsg || bwritemsg->empty()) {
    writing_ = false;
    bwritemsg.reset();  // an idle client holds no queue
    return false;
  }
  current_ = std::move(bwritemsg->front());
  bwritemsg->pop_front();
  return true;
}

void WSClient::CloseQueue() {
  platform::MutexLock lock(outMutex_);
  closed_ = true;
  bwritemsg.reset();
}

}  // namespace network
