#include "platform/http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/body.hpp"
#include "platform/http/handler_pool.hpp"
#include "platform/http/reply.hpp"
#include "platform/http/target.hpp"
#include "platform/log.hpp"

namespace platform::http::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// TCP keep-alive probes start after, and repeat every, this many seconds of silence.
constexpr int kKeepAlivePeriodSeconds = 180;
// After a reply that ends a connection, the peer's leftover bytes are read (and dropped) for at
// most this long, so that closing with unread input does not reset the connection before the
// peer has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kMaxLingerBytes = 256 * 1024;

// Whether a request head fixes where its body ends: with Transfer-Encoding, only when its last coding
// (over every Transfer-Encoding field, in order) is chunked, and the parser took it so.
template <class Fields>
bool BodyLengthIsKnown(const bhttp::header<true, Fields>& head, bool parserChunked) {
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  std::string_view lastCoding;
  for (auto it = first; it != last; ++it) {
    for (const auto coding : bhttp::token_list{it->value()}) lastCoding = coding;
  }
  return parserChunked && beast::iequals(lastCoding, "chunked");
}

enum class HandlerRun {
  kReturned,  // the handler ran and returned
  kThrew,     // an exception escaped it (logged)
  kRefused,   // no thread could be had for it: it never ran (logged)
};

// Runs `fn` on the handler pool and resumes the calling coroutine on its own executor when `fn`
// has returned, or at once when the pool could not start it.
template <class Fn>
asio::awaitable<HandlerRun> RunBlocking(Fn& fn, const std::string& remote) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HandlerRun)>(
      [&fn, &remote](auto completion) {
        auto shared = std::make_shared<decltype(completion)>(std::move(completion));
        auto finish = [shared](HandlerRun outcome) {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, outcome]() mutable { std::move (*shared)(outcome); });
        };
        Error err = RunOnHandlerPool([&fn, &remote, finish] {
          HandlerRun outcome = HandlerRun::kReturned;
          try {
            fn();
          } catch (const std::exception& e) {
            StdLogger().Printf("http: panic serving %s: %s", remote, e.what());
            outcome = HandlerRun::kThrew;
          } catch (...) {
            StdLogger().Printf("http: panic serving %s: unknown exception", remote);
            outcome = HandlerRun::kThrew;
          }
          finish(outcome);
        });
        if (err) {
          StdLogger().Printf("http: refusing %s: %s", remote, err.Text());
          finish(HandlerRun::kRefused);
        }
      },
      asio::use_awaitable);
}

// One accepted connection. Shared: its coroutine holds it, and a linger timer while one runs.
// Everything runs on the connection's strand, except the handler, which runs on the handler pool
// while the coroutine waits for it.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, const Router* router, std::string remote)
      : socket_(std::move(socket)), router_(router), remote_(std::move(remote)) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  static asio::awaitable<void> Run(std::shared_ptr<HttpConnection> self) {
    for (;;) {
      const bool goOn = co_await self->ServeOne();
      if (!goOn) co_return;
    }
  }

 private:
  // Reads one request and answers it. False when the connection has ended (closed, or taken).
  asio::awaitable<bool> ServeOne() {
    bhttp::request_parser<GrowingStringBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    {
      auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kAwait);
      if (ec) {
        co_await OnReadFailure(ec);
        co_return false;
      }
    }
    if (!BodyLengthIsKnown(parser.get(), parser.chunked())) {
      // Reading on would take the body for the next request (request smuggling behind a proxy).
      co_await ReplyAndClose(ErrorReply(400, "the last transfer coding is not chunked"));
      co_return false;
    }
    if (!parser.is_done()) {
      const auto& head = parser.get();
      if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
        const bhttp::response<bhttp::empty_body> goAhead{bhttp::status::continue_, 11};
        auto [ec, n] = co_await bhttp::async_write(socket_, goAhead, kAwait);
        if (ec) {
          CloseNow();
          co_return false;
        }
      }
      auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, kAwait);
      if (ec) {
        co_await OnReadFailure(ec);
        co_return false;
      }
    }
    bhttp::request<GrowingStringBody> message = parser.release();

    if (message.version() != 10 && message.version() != 11) {
      co_await ReplyAndClose(ErrorReply(505, "unsupported protocol version"));
      co_return false;
    }
    if (message.version() == 11) {
      const auto hosts = message.count(bhttp::field::host);
      if (hosts != 1) {
        co_await ReplyAndClose(
            ErrorReply(400, hosts == 0 ? "missing required Host header" : "too many Host headers"));
        co_return false;
      }
    }
    Request request;
    if (!SplitTarget(message.target(), &request.path, &request.query)) {
      co_await ReplyAndClose(ErrorReply(400, "invalid URL escape"));
      co_return false;
    }
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remoteAddr = remote_;
    bool keepAlive = message.keep_alive();
    const bool isHead = message.method() == bhttp::verb::head;

    ReplyWriter writer(&socket_, &buffer_);
    auto serve = [this, &writer, &request] { router_->ServeHTTP(writer, request); };
    const HandlerRun run = co_await RunBlocking(serve, remote_);
    if (writer.Taken()) co_return false;  // the socket is the handler's now; touch nothing
    if (run == HandlerRun::kRefused) {
      co_await ReplyAndClose(ErrorReply(503, "no thread to serve the request"));
      co_return false;
    }
    if (run == HandlerRun::kThrew) {
      CloseNow();
      co_return false;
    }
    const Reply& reply = writer.Finish(request.version, isHead, &keepAlive);
    boost::system::error_code ec;
    if (writer.SendsBody(isHead)) {
      // The head and the handler's body string go out as two buffers: a large body is not copied.
      std::tie(ec, std::ignore) = co_await bhttp::async_write(socket_, reply, kAwait);
    } else {
      bhttp::response_serializer<bhttp::string_body> serializer(reply);
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(socket_, serializer, kAwait);
    }
    if (ec) {
      CloseNow();
      co_return false;
    }
    if (!keepAlive) {
      co_await Linger();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> OnReadFailure(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await ReplyAndClose(ErrorReply(431));
    } else if (ec == bhttp::error::body_limit) {
      co_await ReplyAndClose(ErrorReply(413));
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await ReplyAndClose(ErrorReply(400));
    } else {
      CloseNow();  // the peer went away, or the transport failed: nobody to answer
    }
  }

  asio::awaitable<void> ReplyAndClose(Reply reply) {
    auto [ec, n] = co_await bhttp::async_write(socket_, reply, kAwait);
    if (ec) {
      CloseNow();
      co_return;
    }
    co_await Linger();
  }

  // Ends our side, then drops what the peer still sends until it closes too, for a bounded time.
  asio::awaitable<void> Linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
    // Holds the connection: a timer that fired may still be queued when the coroutine has ended.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignore;
      self->socket_.cancel(ignore);
    });
    std::array<char, 4096> scratch;
    size_t total = 0;
    while (total < kMaxLingerBytes) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      total += n;
    }
    timer.cancel();
    CloseNow();
  }

  void CloseNow() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed: the next pipelined request's
  const Router* router_;
  const std::string remote_;
};

void TuneAcceptedSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  const int period = kKeepAlivePeriodSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

void StartConnection(tcp::socket socket, const Router* router) {
  TuneAcceptedSocket(socket);
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already reset by the peer
  auto conn = std::make_shared<HttpConnection>(std::move(socket), router, FormatEndpoint(peer));
  asio::co_spawn(asio::make_strand(IoContext()), HttpConnection::Run(std::move(conn)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     StdLogger().Printf("http: connection failed: %s", ex.what());
                   } catch (...) {
                     StdLogger().Print("http: connection failed");
                   }
                 });
}

}  // namespace platform::http::internal
