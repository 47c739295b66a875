#pragma once
// Internal, not for users: the call server's HTTP transport. A client sends "CONNECT <rpcPath>",
// reads the line "HTTP/1.0 " + connected + "\n\n", and from then on speaks the call protocol on the
// same TCP connection.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/stream.hpp"

namespace rpc {

// The status part of the line written after a take-over.
inline constexpr std::string_view connected = "200 Connected to RPC";

// Adopts a connected socket that has been taken over from the HTTP layer as a blocking byte
// stream: the descriptor leaves Asio (and its reactor) and is put back into blocking mode. The
// stream closes the descriptor when destroyed. Errors name the step that failed.
[[nodiscard]] platform::ConnResult AdoptTakenSocket(boost::asio::ip::tcp::socket socket);

}  // namespace rpc
