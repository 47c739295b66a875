/*
 * Decides whether an HTTP request may become a WebSocket connection, builds the reply that makes
 * it one, and words the error reported when a client ends. The server tests the request first and
 * takes the connection over only if it passes; the reply is then written from the client's own
 * key. When a read later fails, ReadError sorts the code into a close, an early end of stream, a
 * protocol violation or a transport failure. The functions share no mutable state.
 */
#include "network/handshake.hpp"

#include "platform/asio_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>

namespace network::internal {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Strips only spaces and tabs. The result is a view into the caller's characters, so it must not
// outlive them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any comma-separated value of any header `name` equals `token`, ignoring case.
bool HeaderHasToken(const platform::http::Request& r, std::string_view name, std::string_view token) {
  for (std::string_view value : r.HeaderValues(name)) {
    while (true) {
      const size_t comma = value.find(',');
      // For "keep-alive, Upgrade" this tests "keep-alive", then "Upgrade" with its leading space
      // trimmed. The last value has no comma: npos makes substr take all that is left.
      if (beast::iequals(TrimSpace(value.substr(0, comma)), token)) return true;
      // Must come before the removal: npos + 1 wraps to 0, so the view would never shrink and the
      // loop never end.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Short descriptions of the protocol violations that end a client.
std::string_view ViolationText(const boost::system::error_code& ec) {
  using websocket::error;
  if (ec == error::bad_opcode) return "bad opcode";
  if (ec == error::bad_data_frame) return "data frame inside a fragmented message";
  if (ec == error::bad_continuation) return "continuation frame without a message";
  if (ec == error::bad_reserved_bits) return "reserved bits set";
  if (ec == error::bad_control_fragment) return "fragmented control frame";
  if (ec == error::bad_control_size) return "control frame length > 125";
  if (ec == error::bad_unmasked_frame) return "client frame not masked";
  if (ec == error::bad_masked_frame) return "masked frame from the server side";
  if (ec == error::bad_size) return "frame length not in its shortest form";
  if (ec == error::bad_frame_payload) return "invalid utf8 in text message";
  if (ec == error::bad_close_code) return "invalid close code";
  if (ec == error::bad_close_size) return "invalid close frame length";
  if (ec == error::bad_close_payload) return "invalid utf8 in close reason";
  // Empty tells ReadError that the code is no listed violation.
  return {};
}

}  // namespace

bool IsUpgradeRequest(const platform::http::Request& r) {
  if (r.method != "GET") return false;
  if (!HeaderHasToken(r, "Connection", "upgrade")) return false;
  if (!HeaderHasToken(r, "Upgrade", "websocket")) return false;
  if (!HeaderHasToken(r, "Sec-WebSocket-Version", "13")) return false;
  return !TrimSpace(r.Header("Sec-WebSocket-Key")).empty();
}

// The key is hashed as the text it arrived as, without base64 decoding, so the caller has to trim
// it first.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid.data(), kGuid.size());
  std::array<char, beast::detail::sha1_context::digest_size> digest{};
  beast::detail::finish(ctx, digest.data());
  // The 20 digest bytes encode to 28 characters, padding included.
  std::string out(beast::detail::base64::encoded_size(digest.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest.data(), digest.size()));
  return out;
}

std::string SwitchingReply(std::string_view key) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  out += "Sec-WebSocket-Accept: ";
  out += AcceptKey(TrimSpace(key));
  out += "\r\n\r\n";
  return out;
}

std::string CloseText(uint16_t code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000: text += " (normal)"; break;
    case 1001: text += " (going away)"; break;
    case 1002: text += " (protocol error)"; break;
    case 1003: text += " (unsupported data)"; break;
    case 1005: text += " (no status)"; break;
    case 1006: text += " (abnormal closure)"; break;
    case 1007: text += " (invalid payload data)"; break;
    case 1008: text += " (policy violation)"; break;
    case 1009: text += " (message too big)"; break;
    case 1010: text += " (mandatory extension missing)"; break;
    case 1011: text += " (internal server error)"; break;
    case 1015: text += " (TLS handshake error)"; break;
    // A code without a name keeps just its number: 4000 gives "websocket: close 4000".
    default: break;
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

platform::Error ReadError(const boost::system::error_code& ec, uint16_t closeCode, std::string_view closeReason,
                          std::string_view local, std::string_view remote) {
  if (ec == websocket::error::closed) {
    // A close frame without a status leaves the code at 0, which is reported as 1005.
    return platform::Error::New(CloseText(closeCode == 0 ? 1005 : closeCode, closeReason));
  }
  if (ec == boost::asio::error::eof) return platform::Error::New(CloseText(1006, "unexpected EOF"));
  if (std::string_view violation = ViolationText(ec); !violation.empty()) {
    return platform::Error::New("websocket: " + std::string(violation));
  }
  // Whatever is left lands here, including the not_enough_memory code that ReadMessage returns
  // when its buffer cannot grow.
  std::string op = "read tcp ";
  op += local;
  op += "->";
  op += remote;
  return platform::ErrorFromCode(ec, op);
}

}  // namespace network::internal
