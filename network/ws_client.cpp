#include "network/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace network {

namespace asio = boost::asio;

WSClient::WSClient(uint64_t id, internal::WsStream stream)
    : clientid(id), conn(std::move(stream)), bwritemsg(conn.get_executor(), kClientQueueCapacity) {}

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
