#pragma once
// Public. The one bridge from Asio/Beast error codes to platform errors, for every folder that does
// its I/O with Asio (the HTTP layer, the WebSocket server).

#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.hpp"

namespace platform {

// The text of `ec` as the system words it, with its first letter lowered when it starts a word
// ("Connection reset by peer" -> "connection reset by peer"), so that it reads like our own texts.
inline std::string ErrorCodeText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// No error for an empty `ec`; the process's ErrEOF() for the end of a stream (Asio's eof, Beast's
// end_of_stream), so that callers can compare by identity; otherwise a new error with the code's
// text, behind "<op>: " when `op` is given ("read: connection reset by peer").
inline Error ErrorFromCode(const boost::system::error_code& ec, std::string_view op = {}) {
  if (!ec) return {};
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) {
    return ErrEOF();
  }
  if (op.empty()) return Error::New(ErrorCodeText(ec));
  std::string text(op);
  text += ": ";
  text += ErrorCodeText(ec);
  return Error::New(std::move(text));
}

}  // namespace platform
