#include "network/network.hpp"

#include "network/callback_pool.hpp"
#include "network/handshake.hpp"
#include "network/ws_client.hpp"
#include "platform/asio_error.hpp"
#include "platform/console.hpp"
#include "platform/http/http.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  internal::StrandSocket socket(asio::make_strand(platform::http::IoContext()));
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

// Read steps: the first is small, so an idle client holds little; each later one at most doubles what
// has arrived, up to a cap, so memory follows the bytes that come and never the length a frame
// header announces (the library would otherwise size its buffer from the announcement).
constexpr size_t kFirstReadStep = 1536;
constexpr size_t kMaxReadStep = 64 * 1024;

// Reads one whole message, its fragments joined, into `data`. A message larger than the memory
// available fails the read (not enough memory) instead of throwing.
asio::awaitable<error_code> ReadMessage(internal::WsStream& conn, std::string& data) {
  do {
    const size_t used = data.size();
    const size_t step = std::clamp(used, kFirstReadStep, kMaxReadStep);
    try {
      data.resize(used + step);
    } catch (const std::bad_alloc&) {
      co_return make_error_code(boost::system::errc::not_enough_memory);
    } catch (const std::length_error&) {
      co_return make_error_code(boost::system::errc::not_enough_memory);
    }
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(data.data() + used, step), asio::as_tuple(asio::use_awaitable));
    conn.next_layer().EndReplies();
    data.resize(used + n);
    if (ec) co_return ec;
  } while (!conn.is_message_done());
  co_return error_code{};
}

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
  {
    std::scoped_lock lock(locker);
    mapClient.clear();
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
      std::scoped_lock lock(listenMutex_);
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
    std::scoped_lock lock(listenMutex_);
    if (!err) listenAddr_ = server.Addr();
    listenDone_ = true;
  }
  listenBound_.notify_all();
  if (!err) err = server.Serve();
  platform::Print(platform::ToString(err));
}

std::string WebsocketServer::ListenAddr(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(listenMutex_);
  listenBound_.wait_for(lock, timeout, [this] { return listenDone_; });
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
    std::scoped_lock lock(locker);
    const uint64_t clientid = ++maxClientid;
    client = std::make_shared<WSClient>(clientid, std::move(*conn));
    mapClient.emplace(clientid, client);
  }
  try {
    messageReciver->OnConnected(*this, client->Id());
  } catch (const std::exception& e) {
    platform::StdLogger().Printf("websocket: receiver threw: %s", e.what());
  } catch (...) {
    platform::StdLogger().Print("websocket: receiver threw an unknown exception");
  }
  // A task that fails ends only its own client; the reader's normal end already did all of it,
  // and a writer's failure is seen by the reader once the connection is closed.
  auto onEnd = [this, client](std::exception_ptr e) {
    if (e) EndFailedClient(client, e);
  };
  asio::co_spawn(client->Executor(), client->startSendMsg(), asio::bind_executor(client->Executor(), onEnd));
  asio::co_spawn(client->Executor(), OnConnected(client), asio::bind_executor(client->Executor(), onEnd));
}

asio::awaitable<void> WebsocketServer::OnConnected(std::shared_ptr<WSClient> pclient) {
  internal::WsStream& conn = pclient->Conn();
  const uint64_t clientid = pclient->Id();
  error_code endpointEc;
  const auto local = beast::get_lowest_layer(conn).local_endpoint(endpointEc);
  const auto remote = beast::get_lowest_layer(conn).remote_endpoint(endpointEc);

  error_code readEc;
  platform::Error failure;  // the reader itself failed: this ends the client like a failed read
  try {
    for (;;) {
      std::string data;  // a new one per message, handed to the receiver
      readEc = co_await ReadMessage(conn, data);
      if (readEc) break;
      const int64_t msgtype = conn.got_text() ? kTextMessage : kBinaryMessage;
      // The next read waits for the receiver: its calls for one client keep their order.
      failure = co_await internal::RunOffIo(
          [this, clientid, msgtype, &data] { messageReciver->OnRecvMsg(*this, clientid, msgtype, std::move(data)); });
      // No thread for the receiver: this client ends, the message undelivered; the others go on.
      if (failure) break;
    }
  } catch (...) {
    failure = platform::Error::New(TaskFailure(std::current_exception()));
  }

  const platform::Error err =
      failure ? failure : EndError(conn, readEc, EndpointText(local), EndpointText(remote));
  // Ends the TCP connection without a close frame of our own; a write in progress fails.
  CloseQuietly(beast::get_lowest_layer(conn));
  auto remove = [this, clientid, &err] { RemoveClient(clientid, err); };
  if (platform::Error refused = co_await internal::RunOffIo(remove); refused) {
    // OnDisconnect must come once per client: without a thread for it, it runs here.
    internal::CallReceiver(remove);
  }
  pclient->CloseQueue();
}

void WebsocketServer::EndFailedClient(const std::shared_ptr<WSClient>& client, std::exception_ptr failure) {
  platform::Error err = platform::Error::New(TaskFailure(failure));
  CloseQuietly(beast::get_lowest_layer(client->Conn()));
  client->CloseQueue();
  // OnDisconnect may block, so it runs on the callback pool; inline only when even that fails.
  auto remove = [this, id = client->Id(), err] { RemoveClient(id, err); };
  try {
    internal::RunOnCallbackPool(std::make_unique<internal::FnTask<decltype(remove)>>(remove));
  } catch (...) {
    try {
      remove();
    } catch (...) {
      platform::StdLogger().Print("websocket: receiver threw in OnDisconnect");
    }
  }
}

void WebsocketServer::RemoveClient(uint64_t clientid, const platform::Error& err) {
  // OnDisconnect runs under locker, so that the removal and the receiver hearing of it are one step
  // for every SendMsg and every new client; the receiver must therefore not call SendMsg from it.
  // Only the call that removes the client reports it, so OnDisconnect comes once per client.
  std::scoped_lock lock(locker);
  if (mapClient.erase(clientid) == 0) return;
  messageReciver->OnDisconnect(*this, clientid, err);
}

bool WebsocketServer::SendMsg(uint64_t clientid, int64_t messageType, std::string msg) {
  std::scoped_lock lock(locker);
  const auto it = mapClient.find(clientid);
  if (it == mapClient.end()) return false;
  // A full queue refuses at once: waiting for room here would stall every other client's sends,
  // every disconnect and every new client.
  return it->second->Queue(WSMessage{messageType, std::move(msg)});
}

}  // namespace network
