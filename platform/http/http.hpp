#pragma once
// Public. A small HTTP/1.1 server layer on Boost.Beast: one process-wide router shared by every
// listener that brings none of its own, handlers that may block, and connection take-over.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/annotations.hpp"
#include "platform/error.hpp"

namespace platform::http {

// Limits of one request. A head (request line and header fields) over kMaxHeaderBytes gets 431, a
// body over kMaxBodyBytes gets 413; either way the connection then closes.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{32} << 20;

// One request as the handler sees it. A value.
struct Request {
  std::string method;      // as sent, case kept ("GET", "CONNECT", "connect")
  std::string target;      // the request target as sent ("/debug/pprof/profile?seconds=1")
  std::string path;        // the target's path, without the query
  std::string query;       // the text after '?', without it; empty when none
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;        // the whole body (chunked bodies are joined)
  std::string remoteAddr;  // "ip:port" of the peer

  // The first value of header `name` (compared without regard to case), or empty.
  std::string_view Header(std::string_view name) const;
  // Every value of header `name`, in arrival order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The value of query parameter `name` (percent-decoded), or empty.
  std::string QueryValue(std::string_view name) const;
};

// A connection that a handler has taken over: the raw socket and the bytes that the HTTP layer had
// already read past the request. The HTTP layer never touches the connection again.
struct TakenConn {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

// How a handler answers. Confined to the handler's call: it must not be kept after the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets (replaces) a response header; has no effect once the status has been sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Removes a header set earlier.
  virtual void DelHeader(std::string_view name) = 0;
  // Sends the status line and headers; only the first call counts. Write calls it with 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. A reply that sets no Content-Type gets "text/html; charset=utf-8" when its
  // body begins with an html tag, else "text/plain; charset=utf-8".
  virtual void Write(std::string_view bytes) = 0;
  // Appends body bytes as Write does, taking the string over, so that a reply built whole in
  // memory is sent from there rather than copied again.
  virtual void WriteOwned(std::string bytes) { Write(bytes); }
  // Takes the connection over. Fails when a status was already sent or the connection cannot be taken.
  virtual Error TakeOver(std::unique_ptr<TakenConn>* out) = 0;
};

// A handler runs on a thread of its own (from an elastic pool), so it may block; the connection
// waits for it and no other connection does. An exception that escapes it is logged and closes
// the connection without a reply. When the OS refuses a thread for it, the handler does not run:
// that is logged and the request gets 503, after which the connection closes.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Replies with `status`, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff"
// and the body `text` plus a line feed (the form of the 404 reply).
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// Maps paths to handlers: exact paths, and subtree paths ending in "/" that match every path below
// them; the longest pattern wins. Thread-safe: handlers may be added while requests are served.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Installs `handler` for `pattern`. A second handler for one pattern stops the process with
  // "http: multiple registrations for " + pattern; an empty pattern with "http: invalid pattern".
  void Handle(std::string pattern, Handler handler);

  // Answers `request` with the matching handler, or the 404 reply ("404 page not found").
  void ServeHTTP(ResponseWriter& w, const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide router, shared by every listener that brings none of its own. Made on first use.
Router& DefaultRouter();

// The process-wide I/O context and its small pool of threads ("io:N"), started on first use and kept
// until exit. Taken-over sockets belong to it.
boost::asio::io_context& IoContext();

// What Serve of a Server returns once Close has been called: "http: Server closed".
const Error& ErrServerClosed();

// One HTTP listener: Listen binds, Addr tells the bound address (port 0 picks a free one), Serve
// accepts until Close or a failure. Each connection is served by a coroutine on IoContext() and
// lives on after Close until its peer or its handler ends it. The router must outlive every
// connection. An entity; Close and Addr are thread-safe.
class Server {
 public:
  // Serves `router`, or DefaultRouter() when it is null.
  explicit Server(const Router* router = nullptr);
  // Closes the listener (not the connections); does not wait.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and binds `address` ("host:port"; empty host means every interface) and listens.
  // Errors read "listen tcp <address>: bind: address already in use" and the like.
  [[nodiscard]] Error Listen(std::string_view address);
  // The bound address, "ip:port"; empty before a successful Listen.
  std::string Addr() const;
  // Accepts connections until Close (then ErrServerClosed()) or an accept failure that is not
  // passing: a shortage (of descriptors, buffers or memory) is logged once and waited out with a
  // pause growing to a second, a failure of one new connection is skipped. Blocks. Call once,
  // after Listen.
  [[nodiscard]] Error Serve();
  // Stops accepting; Serve then returns. May be called more than once.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Serves HTTP on `address` ("host:port"; empty host means every interface) with `router`, or with
// DefaultRouter() when it is null. Blocks; returns only with an error (the port is taken, say).
[[nodiscard]] Error Serve(std::string_view address, const Router* router);

}  // namespace platform::http
