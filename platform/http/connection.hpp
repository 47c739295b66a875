#pragma once
// Internal to platform_http. One accepted connection: reading requests, running their handlers on
// the handler pool, writing the replies, and handing the socket over on a take-over.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/http.hpp"

namespace platform::http::internal {

// "ip:port", with IPv4-mapped IPv6 addresses shown as IPv4 and IPv6 ones in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Serves `socket`, just accepted, with `router` on a strand of IoContext() until the peer or a
// handler ends it. The connection owns itself from here on. Does not block.
void StartConnection(boost::asio::ip::tcp::socket socket, const Router* router);

}  // namespace platform::http::internal
