#pragma once
// Test helper: a blocking TCP client that speaks raw bytes and reads HTTP responses, with a
// receive deadline so that a broken server fails a test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace testhttp {

struct Response {
  bool ok = false;  // a whole response was read
  boost::beast::http::response<boost::beast::http::string_body> message;
  std::string raw;  // the response's bytes as received
};

class RawConn {
 public:
  // `addr` is "127.0.0.1:port". With `connectNow` false, only the socket is made; Connect dials.
  explicit RawConn(const std::string& addr, bool connectNow = true) : addr_(addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval deadline{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    if (connectNow) Connect();
  }

  bool Connect() {
    const size_t colon = addr_.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(colon + 1))));
    inet_pton(AF_INET, addr_.substr(0, colon).c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    EXPECT_TRUE(connected_) << "connect " << addr_;
    return connected_;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; `head` when it answers a HEAD request (no body follows).
  Response ReadResponse(bool head = false) {
    namespace bhttp = boost::beast::http;
    Response out;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    if (head) parser.skip(true);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(pending_), ec);
        out.raw.append(pending_, 0, used);
        pending_.erase(0, used);
        if (parser.is_done()) break;
        if (ec && ec != bhttp::error::need_more) {
          ADD_FAILURE() << "bad response: " << ec.message() << " in " << out.raw;
          return out;
        }
        if (!ec && used > 0 && !pending_.empty()) continue;
      }
      if (!Fill()) {
        if (parser.is_header_done() && parser.need_eof()) {
          boost::system::error_code ec;
          parser.put_eof(ec);
          break;
        }
        ADD_FAILURE() << "connection ended inside a response: " << out.raw << pending_;
        return out;
      }
    }
    out.message = parser.release();
    out.ok = true;
    return out;
  }

  // Reads everything until the peer closes (or the deadline passes: then `*closed` is false).
  std::string ReadToEnd(bool* closed = nullptr) {
    std::string all = std::move(pending_);
    pending_.clear();
    bool ended = false;
    for (;;) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        ended = true;
        break;
      }
      if (n < 0) {
        ended = errno == ECONNRESET;
        break;
      }
      all.append(buf, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = ended;
    return all;
  }

  // Reads exactly `count` raw bytes (fewer when the peer closes first).
  std::string ReadExactly(size_t count) {
    while (pending_.size() < count && Fill()) {
    }
    std::string out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
  }

  int fd() const { return fd_; }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string addr_;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace testhttp
