#include "network/ws_client.hpp"

#include "platform/annotations.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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
