#include "rpc/server_http.hpp"

#include "platform/asio_error.hpp"
#include "platform/http/http.hpp"
#include "platform/log.hpp"
#include "rpc/debug.hpp"
#include "rpc/server.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rpc {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string Reason(int code) {
  return platform::ErrorCodeText(boost::system::error_code(code, boost::system::system_category()));
}

// A taken-over TCP connection as a blocking stream. One Read and one Write may run at once; Close
// (from any thread) shuts the socket down, which wakes both. The descriptor itself is closed only by
// the destructor, when nobody can be inside a call on it, so its number is never reused under one.
class TakenStream final : public platform::Conn {
 public:
  TakenStream(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TakenStream() override { ::close(fd_); }
  TakenStream(const TakenStream&) = delete;
  TakenStream& operator=(const TakenStream&) = delete;

  platform::ReadResult Read(void* data, size_t size) override {
    if (closed_.load(std::memory_order_acquire)) return {0, platform::ErrEOF()};
    ssize_t n;
    do {
      n = ::recv(fd_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0 || closed_.load(std::memory_order_acquire)) return {0, platform::ErrEOF()};
    return {0, IoError("read", Reason(errno))};
  }

  platform::Error Write(const void* data, size_t size) override {
    if (closed_.load(std::memory_order_acquire)) return IoError("write", kClosedText);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        return IoError("write", closed_.load(std::memory_order_acquire) ? std::string(kClosedText) : Reason(code));
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  platform::Error Close() override {
    // acq_rel: a Read or Write that sees the flag also sees the shutdown that follows it.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return IoError("close", kClosedText);
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  platform::Error IoError(std::string_view op, std::string_view reason) const {
    std::string text(op);
    text.append(" tcp ").append(local_).append("->").append(remote_).append(": ").append(reason);
    return platform::Error::New(std::move(text));
  }

  const int fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

platform::ConnResult AdoptTakenSocket(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return {nullptr, platform::ErrorFromCode(ec, "getsockname")};
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return {nullptr, platform::ErrorFromCode(ec, "getpeername")};
  const int fd = socket.release(ec);
  if (ec) return {nullptr, platform::ErrorFromCode(ec, "release")};
  // Asio left the descriptor non-blocking for its reactor; the call server reads and writes it
  // with blocking calls from its own threads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int code = errno;
    ::close(fd);
    return {nullptr, platform::Error::New("fcntl: " + Reason(code))};
  }
  return {std::make_unique<TakenStream>(fd, EndpointText(local), EndpointText(remote)), {}};
}

void Server::ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& req) {
  if (req.method != "CONNECT") {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(405);
    w.Write("405 must CONNECT\n");
    return;
  }
  std::unique_ptr<platform::http::TakenConn> taken;
  platform::Error err = w.TakeOver(&taken);
  platform::ConnResult adopted;
  if (!err) {
    // The bytes the HTTP layer read past the request head (taken->buffered) are dropped: a client
    // sends its first call only after it has read the status line.
    adopted = AdoptTakenSocket(std::move(taken->socket));
    err = adopted.err;
  }
  if (err) {
    platform::StdLogger().Print("rpc hijacking " + req.remoteAddr + ": " + err.Text());
    return;
  }
  std::string line = "HTTP/1.0 ";
  line.append(connected).append("\n\n");
  // A failed write is left to ServeConn, whose first read then fails and ends the connection.
  (void)adopted.conn->Write(line.data(), line.size());
  ServeConn(std::move(adopted.conn));
}

void Server::HandleHTTP(const std::string& rpcPath, const std::string& debugPath) {
  platform::http::Router& router = platform::http::DefaultRouter();
  router.Handle(rpcPath, [this](platform::http::ResponseWriter& w, const platform::http::Request& req) {
    ServeHTTP(w, req);
  });
  router.Handle(debugPath, [page = debugHTTP{this}](platform::http::ResponseWriter& w,
                                                    const platform::http::Request& req) { page.ServeHTTP(w, req); });
}

}  // namespace rpc
