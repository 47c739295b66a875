#pragma once
// Internal to network. The opening handshake's rules and texts, and the texts of a client's end.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/error.hpp"
#include "platform/http/http.hpp"

namespace network::internal {

// The body of the reply to a request that cannot be upgraded (sent with a line feed after it).
inline constexpr std::string_view kRefusedText = "Could not open websocket connection";

// Whether `r` may be upgraded: method GET; "upgrade" among the comma-separated values of its
// Connection headers and "websocket" among those of its Upgrade headers (case-insensitive); "13"
// among those of Sec-WebSocket-Version; a Sec-WebSocket-Key that is not blank. Nothing else is
// looked at: not the Host, not the Origin, not the HTTP version.
bool IsUpgradeRequest(const platform::http::Request& r);

// The Sec-WebSocket-Accept value for a client's key (RFC 6455: base64 of SHA-1 of key + GUID).
std::string AcceptKey(std::string_view key);

// The whole handshake reply: the 101 status line, Upgrade, Connection, Sec-WebSocket-Accept, and
// nothing else.
std::string SwitchingReply(std::string_view key);

// The close text for `code` and `reason`: "websocket: close 1000 (normal)", plus ": " + reason
// when there is one.
std::string CloseText(uint16_t code, std::string_view reason);

// The error that ends a client whose read failed with `ec`. `closeCode` and `closeReason` are what
// the client's close frame carried (code 0 when it had none); `local` and `remote` name the
// connection's ends for transport failures.
platform::Error ReadError(const boost::system::error_code& ec, uint16_t closeCode, std::string_view closeReason,
                          std::string_view local, std::string_view remote);

}  // namespace network::internal
