#include "rpc/server_http.hpp"

#include "platform/asio_error.hpp"
#include "platform/http/http.hpp"
#include "platform/log.hpp"
#include "rpc/debug.hpp"
#include "rpc/server.hpp"

#include <boost/system/error_code.hpp>

#include <utility>

namespace rpc {

platform::ConnResult AdoptTakenSocket(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return {nullptr, platform::ErrorFromCode(ec, "release")};
  // Asio kept the descriptor non-blocking for its reactor; the call server reads and writes it with
  // blocking calls from its own threads, which the adopted stream arranges.
  return platform::AdoptTcp(fd, "tcp");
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
