#include "platform/http/http.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/asio_error.hpp"
#include "platform/http/connection.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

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

// Where to bind `address` ("host:port"; an empty host means every interface). Blocks while the
// host name is looked up. `where` prefixes every error ("listen tcp <address>: ").
Error ResolveListenAddress(std::string_view address, const std::string& where, tcp::endpoint* endpoint,
                           bool* dualStack) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error::New(where + "address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  *dualStack = false;
  tcp::resolver resolver(IoContext());
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in where the host has IPv6, else IPv4 alone.
    tcp::acceptor probe(IoContext());
    probe.open(tcp::v6(), ec);
    *dualStack = !ec;
    const auto results = resolver.resolve(*dualStack ? tcp::v6() : tcp::v4(), "", port,
                                          tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Error::New(where + "address " + std::string(address) + ": unknown port " +
                        (ec ? ErrorCodeText(ec) : std::string()));
    }
    *endpoint = results.begin()->endpoint();
    return {};
  }
  const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error::New(where + "lookup " + host + ": " + (ec ? ErrorCodeText(ec) : "no such host"));
  }
  *endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {  // IPv4 first, as a dialler of "localhost" would expect
    if (entry.endpoint().address().is_v4()) {
      *endpoint = entry.endpoint();
      break;
    }
  }
  return {};
}

struct ServerState {
  explicit ServerState(const Router* r)
      : router(r != nullptr ? r : &DefaultRouter()), strand(asio::make_strand(IoContext())), acceptor(strand) {}

  bool IsClosed() const {
    MutexLock lock(mutex);
    return closed;
  }

  const Router* const router;
  // Opened and bound under `mutex` by Listen, then used only on its strand, so that Close can
  // reach it safely once `listening` is set.
  const asio::strand<asio::io_context::executor_type> strand;
  // Declared after `strand`, from which it is constructed: members are initialised in declaration
  // order, so the two must not be swapped.
  tcp::acceptor acceptor;

  mutable Mutex mutex;
  std::string addr GUARDED_BY(mutex);
  bool resolving GUARDED_BY(mutex) = false;  // a Listen is looking its address up, without the lock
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
      internal::StartConnection(std::move(socket), impl->router);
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

// One shared object, made on first use; callers that keep the error must copy it, because the
// return is a const reference.
const Error& ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(const Router* router) : impl_(std::make_shared<Impl>(router)) {}

// Does not wait: the posted close and the accept loop hold their own references to the state.
Server::~Server() { Close(); }

Error Server::Listen(std::string_view address) {
  const std::string where = "listen tcp " + std::string(address) + ": ";
  {
    MutexLock lock(impl_->mutex);
    if (impl_->closed) return ErrServerClosed();
    if (impl_->listening || impl_->resolving) return Error::New(where + "server is already listening");
    impl_->resolving = true;
  }
  // A name lookup may take seconds: Addr and Close must not wait behind it.
  tcp::endpoint endpoint;
  bool dualStack = false;
  const Error resolved = ResolveListenAddress(address, where, &endpoint, &dualStack);

  MutexLock lock(impl_->mutex);
  impl_->resolving = false;
  if (resolved) return resolved;
  if (impl_->closed) return ErrServerClosed();
  // Opening, binding and listening do not wait; under the lock, Close sees either no acceptor or
  // a listening one.
  boost::system::error_code ec;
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
  impl_->addr = internal::FormatEndpoint(acceptor.local_endpoint(ec));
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
  // A true Error means failure. On either return the local server is destroyed, which closes the
  // listener but leaves running connections alone.
  if (Error err = server.Listen(address)) return err;
  return server.Serve();
}

}  // namespace platform::http
