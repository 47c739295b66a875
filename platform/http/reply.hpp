#pragma once
// Internal to platform_http. The reply side of one request: the response writer that a handler
// fills, and the replies that the connection sends by itself. Every reply is a Beast message,
// framed by Beast's serializer; this file adds only the defaults the layer promises (Date, the
// sniffed Content-Type, Connection and Content-Length).

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/error.hpp"
#include "platform/http/http.hpp"

namespace platform::http::internal {

// A reply as it goes on the wire. The body is the handler's own string, moved in, so that the
// serializer sends it from there as a second buffer behind the head.
using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// The reply to a request the connection answers by itself (one it could not read, or could not
// serve): `status`, a plain-text body "<status> <reason>[: <detail>]" and "Connection: close".
Reply ErrorReply(int status, std::string_view detail = {});

// The response writer of one request. It holds the whole reply, which the connection writes once
// the handler has returned. Confined to the handler's thread while the connection waits for it,
// then to the connection.
class ReplyWriter final : public ResponseWriter {
 public:
  // `socket` and `buffer` are the connection's; TakeOver moves them out, nothing else touches them.
  ReplyWriter(boost::asio::ip::tcp::socket* socket, boost::beast::flat_buffer* buffer)
      : socket_(socket), buffer_(buffer) {}
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  void SetHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void WriteOwned(std::string bytes) override;
  Error TakeOver(std::unique_ptr<TakenConn>* out) override;

  bool Taken() const { return taken_; }

  // Completes the reply to a request of HTTP version `requestVersion` (10 or 11): the status (200
  // when the handler sent none) and the defaults the handler did not set. `*keepAlive` says on
  // entry whether the request lets the connection go on, and is cleared when the handler asked
  // for it to close. Call once, after the handler has returned.
  Reply& Finish(unsigned requestVersion, bool isHead, bool* keepAlive);

  // Whether the body goes out behind the head: not for HEAD, nor for a status that allows none.
  bool SendsBody(bool isHead) const;

 private:
  boost::asio::ip::tcp::socket* socket_;
  boost::beast::flat_buffer* buffer_;  // bytes read past the request
  Reply reply_;
  bool statusSent_ = false;  // WriteHeader (or the first Write) has fixed the status
  bool taken_ = false;
};

}  // namespace platform::http::internal
