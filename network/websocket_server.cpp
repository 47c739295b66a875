#include "network/network.hpp"

#include "network/handshake.hpp"
#include "network/io_pool.hpp"
#include "network/threads.hpp"
#include "network/ws_client.hpp"
#include "platform/mutex.hpp"
#include "platform/asio_error.hpp"
#include "platform/console.hpp"
#include "platform/http/http.hpp"
#include "platform/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

// Stands in for the client's request when the stream performs its side of the handshake: the
// stream insists on rules stricter than ours (HTTP/1.1, a Host, a key of at most 24 bytes, a
// version of exactly "13"), and the reply it builds is dropped anyway.
bhttp::request<bhttp::empty_body> StandInRequest() {
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/", 11);
  req.set(bhttp::field::host, "localhost");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

void CloseQuietly(internal::StrandSocket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// Upgrades a taken-over connection: moves it onto a strand of its own, opens the stream and writes
// our handshake reply. Runs on the handler's thread, where blocking is allowed; the handshake has no
// time limit. Empty, with the connection closed, when the handshake fails.
std::optional<internal::WsStream> Upgrade(platform::http::TakenConn taken, std::string_view key) {
  error_code ec;
  // A client must wait for the reply before it sends frames.
  if (!taken.buffered.empty()) {
    taken.socket.close(ec);
    return std::nullopt;
  }
  const auto protocol = taken.socket.local_endpoint(ec).protocol();
  if (ec) {
    taken.socket.close(ec);
    return std::nullopt;
  }
  const auto fd = taken.socket.release(ec);
  if (ec) {
    taken.socket.close(ec);
    return std::nullopt;
  }
  internal::StrandSocket socket(asio::make_strand(internal::NextClientContext()));
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }

  internal::WsStream ws(internal::Transport(std::move(socket)));
  ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  ws.auto_fragment(false);
  // The library's own timer covers only a close that we start, which we never do; the transport
  // bounds the control replies and the closing handshake (ws_client.hpp).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = internal::kControlDeadline;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.control_callback([transport = &ws.next_layer()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) transport->MarkCloseReceived();
  });

  ws.next_layer().Mute(true);
  ws.accept(StandInRequest(), ec);
  ws.next_layer().Mute(false);
  if (!ec) asio::write(beast::get_lowest_layer(ws), asio::buffer(internal::SwitchingReply(key)), ec);
  if (ec) {
    CloseQuietly(beast::get_lowest_layer(ws));
    return std::nullopt;
  }
  return ws;
}

// Logs why a client's task failed; the text for its OnDisconnect.
std::string TaskFailure(std::exception_ptr e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  platform::StdLogger().Printf("websocket: client task failed: %s", what);
  return "websocket: " + what;
}

// Read steps once a message has outgrown the client's first-read bytes: each at most doubles what
// has arrived, up to a cap, so memory follows the bytes that come and never the length a frame
// header announces (the library would otherwise size its buffer from the announcement).
constexpr size_t kFirstReadStep = 1536;
constexpr size_t kMaxReadStep = 64 * 1024;

// Why a client's read failed, for its OnDisconnect.
platform::Error EndError(internal::WsStream& conn, const error_code& readEc, const std::string& local,
                         const std::string& remote) {
  const internal::Transport& transport = conn.next_layer();
  const websocket::close_reason& reason = conn.reason();
  const std::string_view reasonText(reason.reason.data(), reason.reason.size());
  // The client's close, whatever became of our reply to it.
  if (transport.CloseReceived()) return internal::ReadError(websocket::error::closed, reason.code, reasonText, {}, {});
  if (transport.TimedOut()) return platform::ErrorFromCode(asio::error::timed_out, "write tcp " + local + "->" + remote);
  // The transport made the library refuse that length; the library's own text would mislead.
  if (readEc == websocket::error::bad_size && transport.HugeLength()) {
    return platform::Error::New("websocket: frame length >= 2^63");
  }
  return internal::ReadError(readEc, reason.code, reasonText, local, remote);
}

std::string EndpointText(const asio::ip::tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

WebsocketServer::~WebsocketServer() = default;

void WebsocketServer::Init(std::string pathPattern, uint16_t listenPort, IMessageReceiver* receiver,
                           bool enableCompression) {
  pattern = std::move(pathPattern);
  port = listenPort;
  bEnableCompression = enableCompression;
  for (ClientShard& shard : mapClient) {
    platform::MutexLock lock(shard.mutex);
    shard.clients.clear();
  }
  messageReciver = receiver;
  platform::http::DefaultRouter().Handle(
      pattern, [this](platform::http::ResponseWriter& w, const platform::http::Request& r) { wsHandler(w, r); });
}

void WebsocketServer::Start() {
  // The listener serves until the process ends: nothing stops or joins it.
  try {
    internal::StartThread([this] {
      platform::SetThreadName("ws-listen");
      startListen();
    });
  } catch (const std::system_error& e) {
    // No listener on our port; the path is still served by every other listener of the router.
    platform::StdLogger().Printf("websocket: cannot start the listener: %s", e.what());
    {
      platform::MutexLock lock(listenMutex_);
      listenDone_ = true;
    }
    listenBound_.notify_all();
  }
}

void WebsocketServer::Stop() {}

void WebsocketServer::startListen() {
  platform::http::Server server(nullptr);
  platform::Error err = server.Listen(fmt::format(":{}", port));
  {
    platform::MutexLock lock(listenMutex_);
    if (!err) listenAddr_ = server.Addr();
    listenDone_ = true;
  }
  listenBound_.notify_all();
  if (!err) err = server.Serve();
  platform::Print(platform::ToString(err));
}

std::string WebsocketServer::ListenAddr(std::chrono::milliseconds timeout) const {
  platform::UniqueLock lock(listenMutex_);
  lock.WaitFor(listenBound_, timeout, [this] {
    listenMutex_.AssertHeld();
    return listenDone_;
  });
  return listenAddr_;
}

void WebsocketServer::wsHandler(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  if (!internal::IsUpgradeRequest(r)) {
    platform::http::ReplyError(w, internal::kRefusedText, 400);
    return;
  }
  std::unique_ptr<platform::http::TakenConn> taken;
  if (platform::Error err = w.TakeOver(&taken); err) {
    platform::http::ReplyError(w, internal::kRefusedText, 400);
    return;
  }
  std::optional<internal::WsStream> conn = Upgrade(std::move(*taken), r.Header("Sec-WebSocket-Key"));
  if (!conn) return;

  std::shared_ptr<WSClient> client;
  {
    platform::MutexLock lock(locker);
    const uint64_t clientid = ++maxClientid;
    client = std::make_shared<WSClient>(clientid, std::move(*conn));
    ClientShard& shard = ShardOf(clientid);
    platform::MutexLock shardLock(shard.mutex);
    shard.clients.emplace(clientid, client);
  }
  try {
    messageReciver->OnConnected(*this, client->Id());
  } catch (const std::exception& e) {
    platform::StdLogger().Printf("websocket: receiver threw: %s", e.what());
  } catch (...) {
    platform::StdLogger().Print("websocket: receiver threw an unknown exception");
  }
  // The writer needs no start of its own: the first SendMsg starts it.
  asio::post(client->Executor(), [this, client] { OnConnected(client); });
}

// The completion of a client's read, on its strand.
struct WebsocketServer::ReadDone {
  WebsocketServer* server;
  std::shared_ptr<WSClient> client;
  void operator()(error_code ec, size_t n) const { server->OnRead(client, ec, n); }
};

void WebsocketServer::OnConnected(std::shared_ptr<WSClient> pclient) {
  WSClient::Reading& r = pclient->Reader();
  error_code ignored;
  r.local = beast::get_lowest_layer(pclient->Conn()).local_endpoint(ignored);
  r.remote = beast::get_lowest_layer(pclient->Conn()).remote_endpoint(ignored);
  ReadNext(pclient);
}

void WebsocketServer::ReadNext(const std::shared_ptr<WSClient>& client) {
  WSClient::Reading& r = client->Reader();
  if (r.ended) return;
  try {
    if (!r.inRest) {
      client->Conn().async_read_some(asio::buffer(r.first), ReadDone{this, client});
      return;
    }
    r.restUsed = r.rest.size();
    const size_t step = std::clamp(r.restUsed, kFirstReadStep, kMaxReadStep);
    try {
      r.rest.resize(r.restUsed + step);
    } catch (const std::bad_alloc&) {
      // A message larger than the memory available ends its client instead of the process.
      EndClient(client, make_error_code(boost::system::errc::not_enough_memory));
      return;
    } catch (const std::length_error&) {
      EndClient(client, make_error_code(boost::system::errc::not_enough_memory));
      return;
    }
    client->Conn().async_read_some(asio::buffer(r.rest.data() + r.restUsed, step), ReadDone{this, client});
  } catch (...) {
    r.failure = platform::Error::New(TaskFailure(std::current_exception()));
    EndClient(client, {});
  }
}

void WebsocketServer::OnRead(const std::shared_ptr<WSClient>& client, error_code ec, size_t n) {
  WSClient::Reading& r = client->Reader();
  internal::WsStream& conn = client->Conn();
  conn.next_layer().EndReplies();
  if (r.ended) return;
  try {
    if (!r.inRest) {
      if (ec) return EndClient(client, ec);
      if (conn.is_message_done()) return Deliver(client, std::string(r.first.data(), n));
      // A longer message: what came so far moves to its own buffer, and the rest follows it there.
      r.rest.assign(r.first.data(), n);
      r.inRest = true;
      return ReadNext(client);
    }
    r.rest.resize(r.restUsed + n);
    if (ec) return EndClient(client, ec);
    if (!conn.is_message_done()) return ReadNext(client);
    r.inRest = false;
    std::string data = std::move(r.rest);
    r.rest = std::string();
    // The receiver keeps the message: it gets little more than its bytes, not the read steps' room.
    if (data.size() < data.capacity() / 2) data.shrink_to_fit();
    Deliver(client, std::move(data));
  } catch (...) {
    r.failure = platform::Error::New(TaskFailure(std::current_exception()));
    EndClient(client, {});
  }
}

void WebsocketServer::Deliver(const std::shared_ptr<WSClient>& client, std::string data) {
  const uint64_t clientid = client->Id();
  const int64_t msgtype = client->Conn().got_text() ? kTextMessage : kBinaryMessage;
  {
    // On this I/O thread; should the call block, the context gets another thread (io_pool.hpp).
    internal::BlockingCall call;
    auto receive = [this, clientid, msgtype, &data] { messageReciver->OnRecvMsg(*this, clientid, msgtype, std::move(data)); };
    internal::CallReceiver(receive);
  }
  // The next read waits for the receiver: its calls for one client keep their order.
  ReadNext(client);
}

void WebsocketServer::EndClient(const std::shared_ptr<WSClient>& client, const error_code& readEc) {
  WSClient::Reading& r = client->Reader();
  if (r.ended) return;
  r.ended = true;
  r.rest = std::string();
  internal::WsStream& conn = client->Conn();
  const platform::Error err =
      r.failure ? r.failure : EndError(conn, readEc, EndpointText(r.local), EndpointText(r.remote));
  // Ends the TCP connection without a close frame of our own; a write in progress fails.
  CloseQuietly(beast::get_lowest_layer(conn));
  {
    internal::BlockingCall call;  // OnDisconnect may block, and so may waiting for `locker`
    RemoveClient(client->Id(), err);
  }
  client->CloseQueue();
}

void WebsocketServer::RemoveClient(uint64_t clientid, const platform::Error& err) {
  // OnDisconnect runs under locker, so that removals and the receiver hearing of them come one at a
  // time and in the same order; the client leaves its shard first, so every SendMsg from then on
  // finds no client. Only the call that removes the client reports it: OnDisconnect comes once.
  platform::MutexLock lock(locker);
  {
    ClientShard& shard = ShardOf(clientid);
    platform::MutexLock shardLock(shard.mutex);
    if (shard.clients.erase(clientid) == 0) return;
  }
  auto disconnect = [this, clientid, &err] { messageReciver->OnDisconnect(*this, clientid, err); };
  internal::CallReceiver(disconnect);
}

bool WebsocketServer::SendMsg(uint64_t clientid, int64_t messageType, std::string msg) {
  std::shared_ptr<WSClient> start;
  {
    ClientShard& shard = ShardOf(clientid);
    platform::MutexLock lock(shard.mutex);
    const auto it = shard.clients.find(clientid);
    if (it == shard.clients.end()) return false;
    switch (it->second->Queue(WSMessage{messageType, std::move(msg)})) {
      case WSClient::Queued::kRefused:
        return false;
      case WSClient::Queued::kQueued:
        return true;
      case WSClient::Queued::kStartWriter:
        start = it->second;
        break;
    }
  }
  // Outside the lock: the write may start right here.
  start->StartWriter();
  return true;
}

}  // namespace network
