// The HTTP layer's request handling through the router: the input is everything one client sends on
// one connection (any number of pipelined requests) to a loopback listener whose router holds an
// exact path, a subtree that reads the request's parts, and a path whose handler takes the
// connection over. The server must answer only with HTTP responses and close the connection soon
// after the client has ended its side.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/write.hpp>

#include "fuzz/loopback_client.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"

namespace {

namespace http = platform::http;

uint16_t g_port = 0;

void InstallHandlers(http::Router& router) {
  router.Handle("/exact", [](http::ResponseWriter&, const http::Request&) {});
  router.Handle("/", [](http::ResponseWriter& w, const http::Request& r) {
    std::string out = r.method + " " + r.path + "?" + r.query + "\n";
    out += "a=" + r.QueryValue("a") + " host=" + std::string(r.Header("Host")) + "\n";
    for (std::string_view v : r.HeaderValues("X-Many")) out += std::string(v) + ",";
    out += "\nbody " + std::to_string(r.body.size()) + "\n";
    if (r.QueryValue("status") == "500") w.WriteHeader(500);
    w.Write(out);
  });
  router.Handle("/take/", [](http::ResponseWriter& w, const http::Request&) {
    std::unique_ptr<http::TakenConn> conn;
    if (auto err = w.TakeOver(&conn); err) return;
    boost::system::error_code ec;
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntaken";
    boost::asio::write(conn->socket, boost::asio::buffer(kReply), ec);
    conn->socket.close(ec);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static http::Router router;
  InstallHandlers(router);
  static http::Server server(&router);
  if (auto err = server.Listen("127.0.0.1:0"); err) {
    std::fprintf(stderr, "fuzz: %s\n", err.Text().c_str());
    std::abort();
  }
  const std::string addr = server.Addr();
  g_port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Serves for the life of the process, which ends with it still accepting.
  std::thread([] { (void)server.Serve(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = fuzzutil::ConnectLoopback(g_port, std::chrono::seconds(15));
  const auto ex = fuzzutil::SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), true);
  if (!ex.closed) {
    std::fprintf(stderr, "server kept the connection open after the client had ended its side\n");
    std::abort();
  }
  if (!ex.reply.empty() && ex.reply.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "server answered with something that is not an HTTP response\n");
    std::abort();
  }
  return 0;
}
