#include "platform/mutex.hpp"
#include "platform/http/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/asio_error.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/http/body.hpp"
#include "platform/http/handler_pool.hpp"
#include "platform/http/target.hpp"
#include "platform/log.hpp"

namespace platform::http {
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
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

struct IoPool {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

// "ip:port", with IPv4-mapped IPv6 addresses shown as IPv4 and IPv6 ones in brackets.
std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

// The Date header's form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(int64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  std::array<char, 64> text{};
  const size_t n = strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text.data(), n);
}

std::string StatusLine(int status) {
  std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason == "<unknown-status>") {
    line += "status code " + std::to_string(status);
  } else {
    line += reason;
  }
  line += "\r\n";
  return line;
}

bool StatusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Whether `body` begins, after blanks, with one of the tags that mark an HTML document.
bool BeginsWithHtmlTag(std::string_view body) {
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  body = body.substr(0, 512);
  const size_t start = body.find_first_not_of("\t\n\x0c\r ");
  if (start == std::string_view::npos) return false;
  body.remove_prefix(start);
  for (std::string_view tag : kTags) {
    if (body.size() <= tag.size() || !beast::iequals(body.substr(0, tag.size()), tag)) continue;
    const char next = body[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return &value;
  }
  return nullptr;
}

void EraseHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return beast::iequals(entry.first, name); });
}

// The reply to a request that could not be read: the connection closes after it.
std::string ReadFailureReply(int status, std::string_view detail = {}) {
  std::string body = std::to_string(status) + " ";
  body += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  std::string out = StatusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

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

// The response writer of one request. It buffers the whole reply, which the connection writes
// once the handler has returned. Used only by the handler's thread while the connection waits.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket* socket, beast::flat_buffer* buffer) : socket_(socket), buffer_(buffer) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_ != 0 || taken_) return;
    EraseHeader(headers_, name);
    headers_.emplace_back(name, value);
  }

  void DelHeader(std::string_view name) override {
    if (status_ != 0 || taken_) return;
    EraseHeader(headers_, name);
  }

  void WriteHeader(int status) override {
    if (status_ != 0 || taken_) return;
    if (status < 100 || status > 999) {
      StdLogger().Printf("http: invalid WriteHeader code %d", status);
      status = 500;
    }
    status_ = status;
  }

  void Write(std::string_view bytes) override {
    if (taken_) return;
    if (status_ == 0) WriteHeader(200);
    body_.append(bytes);
  }

  void WriteOwned(std::string bytes) override {
    if (taken_) return;
    if (status_ == 0) WriteHeader(200);
    if (body_.empty()) {
      body_ = std::move(bytes);
    } else {
      body_.append(bytes);
    }
  }

  Error TakeOver(std::unique_ptr<TakenConn>* out) override {
    if (taken_) return Error::New("http: connection has already been taken over");
    if (status_ != 0) return Error::New("http: cannot take the connection over after WriteHeader");
    const auto data = buffer_->data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    buffer_->consume(buffer_->size());
    *out = std::make_unique<TakenConn>(TakenConn{std::move(*socket_), std::move(buffered)});
    taken_ = true;
    headers_.clear();
    body_.clear();
    return {};
  }

  bool Taken() const { return taken_; }

  // The reply's status line and headers; the body, if any, follows as Body() gives it, so that a
  // large body is written from where the handler left it rather than copied behind the head.
  // `keepAlive` is whether the request allows the connection to go on; it is cleared when the
  // handler asked for the connection to close.
  std::string ComposeHead(const Request& request, bool isHead, bool* keepAlive) const {
    const int status = status_ == 0 ? 200 : status_;
    const bool bodyAllowed = StatusAllowsBody(status);
    if (const std::string* connection = FindHeader(headers_, "Connection");
        connection != nullptr && beast::iequals(*connection, "close")) {
      *keepAlive = false;
    }
    std::string out = StatusLine(status);
    const std::string* handlerLength = FindHeader(headers_, "Content-Length");
    for (const auto& [name, value] : headers_) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      out += name + ": " + value + "\r\n";
    }
    if (bodyAllowed && !body_.empty() && FindHeader(headers_, "Content-Type") == nullptr) {
      out += BeginsWithHtmlTag(body_) ? "Content-Type: text/html; charset=utf-8\r\n"
                                      : "Content-Type: text/plain; charset=utf-8\r\n";
    }
    if (FindHeader(headers_, "Connection") == nullptr) {
      if (!*keepAlive && request.version >= 11) out += "Connection: close\r\n";
      if (*keepAlive && request.version == 10) out += "Connection: keep-alive\r\n";
    }
    if (FindHeader(headers_, "Date") == nullptr) out += "Date: " + HttpDate(NowMillis()) + "\r\n";
    if (bodyAllowed) {
      if (isHead && body_.empty() && handlerLength != nullptr) {
        out += "Content-Length: " + *handlerLength + "\r\n";
      } else if (!isHead || !body_.empty()) {
        out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
      }
    }
    out += "\r\n";
    return out;
  }

  // The body bytes that follow the head: none for HEAD or a status that allows no body.
  std::string_view Body(bool isHead) const {
    const int status = status_ == 0 ? 200 : status_;
    if (isHead || !StatusAllowsBody(status)) return {};
    return body_;
  }

 private:
  tcp::socket* socket_;          // the connection's; moved out by TakeOver
  beast::flat_buffer* buffer_;   // bytes read past the request
  HeaderList headers_;
  int status_ = 0;  // 0 until WriteHeader
  std::string body_;
  bool taken_ = false;
};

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
        Error err = internal::RunOnHandlerPool([&fn, &remote, finish] {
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
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, const Router* router, std::string remote)
      : socket_(std::move(socket)), router_(router), remote_(std::move(remote)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    for (;;) {
      const bool goOn = co_await self->ServeOne();
      if (!goOn) co_return;
    }
  }

 private:
  // Reads one request and answers it. False when the connection has ended (closed, or taken).
  asio::awaitable<bool> ServeOne() {
    bhttp::request_parser<internal::GrowingStringBody> parser;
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
      co_await ReplyAndClose(ReadFailureReply(400, "the last transfer coding is not chunked"));
      co_return false;
    }
    if (!parser.is_done()) {
      const auto& head = parser.get();
      if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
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
    bhttp::request<internal::GrowingStringBody> message = parser.release();

    if (message.version() != 10 && message.version() != 11) {
      co_await ReplyAndClose(ReadFailureReply(505, "unsupported protocol version"));
      co_return false;
    }
    if (message.version() == 11) {
      const auto hosts = message.count(bhttp::field::host);
      if (hosts != 1) {
        co_await ReplyAndClose(
            ReadFailureReply(400, hosts == 0 ? "missing required Host header" : "too many Host headers"));
        co_return false;
      }
    }
    Request request;
    if (!internal::SplitTarget(message.target(), &request.path, &request.query)) {
      co_await ReplyAndClose(ReadFailureReply(400, "invalid URL escape"));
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

    ConnWriter writer(&socket_, &buffer_);
    auto serve = [this, &writer, &request] { router_->ServeHTTP(writer, request); };
    const HandlerRun run = co_await RunBlocking(serve, remote_);
    if (writer.Taken()) co_return false;  // the socket is the handler's now; touch nothing
    if (run == HandlerRun::kRefused) {
      co_await ReplyAndClose(ReadFailureReply(503, "no thread to serve the request"));
      co_return false;
    }
    if (run == HandlerRun::kThrew) {
      CloseNow();
      co_return false;
    }
    const std::string head = writer.ComposeHead(request, isHead, &keepAlive);
    const std::array<asio::const_buffer, 2> reply{asio::buffer(head), asio::buffer(writer.Body(isHead))};
    auto [ec, n] = co_await asio::async_write(socket_, reply, kAwait);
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
      co_await ReplyAndClose(ReadFailureReply(431));
    } else if (ec == bhttp::error::body_limit) {
      co_await ReplyAndClose(ReadFailureReply(413));
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await ReplyAndClose(ReadFailureReply(400));
    } else {
      CloseNow();  // the peer went away, or the transport failed: nobody to answer
    }
  }

  asio::awaitable<void> ReplyAndClose(std::string reply) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), kAwait);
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

void StartConn(tcp::socket socket, const Router* router) {
  TuneAcceptedSocket(socket);
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already reset by the peer
  auto conn = std::make_shared<Conn>(std::move(socket), router, FormatEndpoint(peer));
  asio::co_spawn(asio::make_strand(IoContext()), Conn::Run(std::move(conn)), [](std::exception_ptr e) {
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

// Accept failures that pass on their own: out of descriptors, buffers or memory, a peer that gave
// up, or a network error that Linux reports on the new connection rather than on the listener (a
// firewall rule, a route that went away). The rest (a closed or broken listener) are for good.
bool IsPassingAcceptFailure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case EPERM: case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH:
    case ENONET: case ENOPROTOOPT: case EOPNOTSUPP: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// A shortage, which every attempt meets until it ends, is waited out; the other passing failures
// belong to one new connection, which the failed accept has taken off the queue, so the next
// attempt goes at once.
bool IsShortage(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}

}  // namespace

asio::io_context& IoContext() {
  static IoPool* pool = [] {
    // Never destroyed: the I/O threads run until the process ends and may still be inside the
    // context while it exits.
    auto* made = new IoPool;
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
    unsigned started = 0;
    for (unsigned i = 0; i < count; ++i) {
      // Detached for the same reason: nothing ever stops them.
      try {
        std::thread([made, i] {
        SetThreadName("io:" + std::to_string(i));
        for (;;) {
          try {
            made->context.run();
            return;
          } catch (const std::exception& e) {
            StdLogger().Printf("io:%d: uncaught exception: %s", i, e.what());
          } catch (...) {
            StdLogger().Printf("io:%d: uncaught exception", i);
          }
        }
        }).detach();
        ++started;
      } catch (const std::system_error& e) {
        StdLogger().Printf("http: cannot start I/O thread io:%d: %s", i, e.what());
      }
    }
    if (started == 0) StdLogger().Print("http: no I/O thread could start: nothing will be served");
    return made;
  }();
  return pool->context;
}

const Error& ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

namespace {

struct ServerState {
  explicit ServerState(const Router* r)
      : router(r != nullptr ? r : &DefaultRouter()), strand(asio::make_strand(IoContext())), acceptor(strand) {}

  bool IsClosed() const {
    MutexLock lock(mutex);
    return closed;
  }

  const Router* const router;
  // The acceptor is used only on its strand once listening, so that Close can reach it safely.
  const asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;

  mutable Mutex mutex;
  std::string addr GUARDED_BY(mutex);
  bool listening GUARDED_BY(mutex) = false;
  bool serving GUARDED_BY(mutex) = false;
  bool closed GUARDED_BY(mutex) = false;
};

// Accepts until Close or a failure for good. A shortage is logged once for each run of failed
// attempts and waited out, the pause growing from kMinAcceptBackoff to kMaxAcceptBackoff; the
// other passing failures are retried at once, without a line.
asio::awaitable<Error> AcceptLoop(std::shared_ptr<ServerState> impl, std::string addr) {
  auto backoff = std::chrono::milliseconds(kMinAcceptBackoff);
  bool failing = false;  // within a run of passing failures, already logged
  for (;;) {
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(asio::any_io_executor(IoContext().get_executor()), kAwait);
    if (impl->IsClosed()) co_return ErrServerClosed();
    if (!ec) {
      backoff = kMinAcceptBackoff;
      failing = false;
      StartConn(std::move(socket), impl->router);
      continue;
    }
    if (!IsPassingAcceptFailure(ec)) co_return ErrorFromCode(ec, "accept tcp " + addr);
    if (!IsShortage(ec)) continue;
    if (!failing) {
      StdLogger().Printf("http: Accept error on %s: %s; retrying with pauses of up to %dms until it passes",
                         addr, ErrorCodeText(ec), static_cast<int>(std::chrono::milliseconds(kMaxAcceptBackoff).count()));
      failing = true;
    }
    asio::steady_timer timer(impl->strand, backoff);
    co_await timer.async_wait(kAwait);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
  }
}

}  // namespace

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(const Router* router) : impl_(std::make_shared<Impl>(router)) {}

Server::~Server() { Close(); }

Error Server::Listen(std::string_view address) {
  MutexLock lock(impl_->mutex);
  const std::string where = "listen tcp " + std::string(address) + ": ";
  if (impl_->closed) return ErrServerClosed();
  if (impl_->listening) return Error::New(where + "server is already listening");
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error::New(where + "address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in where the host has IPv6, else IPv4 alone.
    tcp::acceptor probe(IoContext());
    probe.open(tcp::v6(), ec);
    dualStack = !ec;
    tcp::resolver resolver(IoContext());
    const auto results = resolver.resolve(dualStack ? tcp::v6() : tcp::v4(), "", port,
                                          tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Error::New(where + "address " + std::string(address) + ": unknown port " +
                        (ec ? ErrorCodeText(ec) : std::string()));
    }
    endpoint = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(IoContext());
    const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Error::New(where + "lookup " + host + ": " + (ec ? ErrorCodeText(ec) : "no such host"));
    }
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {  // IPv4 first, as a dialler of "localhost" would expect
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
  }

  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error::New(where + "socket: " + ErrorCodeText(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  std::string_view step = "bind: ";
  acceptor.bind(endpoint, ec);
  if (!ec) {
    step = "listen: ";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error::New(where + std::string(step) + ErrorCodeText(ec));
  }
  impl_->addr = FormatEndpoint(acceptor.local_endpoint(ec));
  impl_->listening = true;
  return {};
}

std::string Server::Addr() const {
  MutexLock lock(impl_->mutex);
  return impl_->addr;
}

Error Server::Serve() {
  std::string addr;
  {
    MutexLock lock(impl_->mutex);
    if (impl_->closed) return ErrServerClosed();
    if (!impl_->listening) return Error::New("http: Serve before Listen");
    if (impl_->serving) return Error::New("http: Serve called twice");
    impl_->serving = true;
    addr = impl_->addr;
  }
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> result = done->get_future();
  asio::co_spawn(impl_->strand, AcceptLoop(impl_, std::move(addr)),
                 [done](std::exception_ptr e, Error err) {
                   if (e) err = Error::New("http: accept loop failed");
                   done->set_value(std::move(err));
                 });
  return result.get();
}

void Server::Close() {
  {
    MutexLock lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    if (!impl_->listening) return;
  }
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

Error Serve(std::string_view address, const Router* router) {
  Server server(router);
  if (Error err = server.Listen(address)) return err;
  return server.Serve();
}

}  // namespace platform::http
