/*
 * Builds the inputs of a node test and observes its results. NodeSpec values become a cluster file
 * in a temporary directory, and the same values give the console text expected from the node. The
 * waiting helpers try first and check the deadline afterwards, so even a zero timeout gets one
 * attempt. HttpFetch reports failures in the reply's error field, which callers check before the
 * other fields.
 */
#include "node_env.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string ClusterJson(const std::vector<NodeSpec>& nodes) {
  boost::json::array list;
  for (const NodeSpec& n : nodes) {
    // With parentheses the iterator pair is a range; each string becomes one JSON element, and an
    // empty list gives [].
    boost::json::array services(n.services.begin(), n.services.end());
    boost::json::array links(n.links.begin(), n.links.end());
    list.push_back(boost::json::object{{"NodeID", n.id},
                                       {"NodeName", n.name},
                                       {"ServerAddr", n.addr},
                                       {"ServiceList", services},
                                       {"ClusterNode", links}});
  }
  return boost::json::serialize(boost::json::object{{"NodeList", list}});
}

std::unique_ptr<TempDir> NodeDir(const std::vector<NodeSpec>& nodes) {
  auto dir = std::make_unique<TempDir>();
  dir->Write("config/cluster.json", ClusterJson(nodes));
  return dir;
}

// For id 1, name node1, address A and services B and C, the first line is map[1:{1 node1 A
// map[B:true C:true]}]. The second is keyed by the name, the third by each service, and the last
// is <nil>.
std::string StartBanner(const NodeSpec& node) {
  // The set puts names in byte order and drops duplicates, whatever order the spec lists them in.
  const std::set<std::string> sorted(node.services.begin(), node.services.end());
  std::string set = "map[";
  // "map[" is 4 characters long, so a longer string means an entry is already there and a space
  // must separate the next one.
  for (const auto& s : sorted) set += (set.size() > 4 ? " " : "") + s + ":true";
  set += "]";
  const std::string text = "{" + std::to_string(node.id) + " " + node.name + " " + node.addr + " " + set + "}";
  std::string byService = "map[";
  for (const auto& s : sorted) byService += (byService.size() > 4 ? " " : "") + s + ":[" + text + "]";
  byService += "]";
  return "map[" + std::to_string(node.id) + ":" + text + "]\n" +  //
         "map[" + node.name + ":[" + text + "]]\n" +               //
         byService + "\n" +                                       //
         "<nil>\n";
}

bool WaitFile(const TempDir& dir, const std::string& relative, const std::string& text,
              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A file that does not exist yet counts as not matching, so the wait can begin before the node
    // creates it.
    if (auto content = dir.Read(relative); content && content->find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A file gives no notification; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool CanConnect(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

HttpReply HttpFetch(int port, const std::string& method, const std::string& target, const std::string& body,
                    std::chrono::milliseconds timeout) {
  HttpReply reply;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) break;
    // A socket whose connect failed is not reused; closing it lets the next connect open a new
    // one.
    socket.close();
    if (std::chrono::steady_clock::now() >= deadline) {
      reply.error = "connect: " + ec.message();
      return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listener is still starting
  }
  // 11 stands for HTTP/1.1, which requires the Host field set below.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, req, ec);
  if (ec) {
    reply.error = "write: " + ec.message();
    return reply;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the limit to 268435456 bytes (256 MiB), since Beast's default would reject large
  // responses.
  parser.body_limit(std::uint64_t{256} << 20);
  http::read(socket, buffer, parser, ec);
  if (ec) {
    reply.error = "read: " + ec.message();
    return reply;
  }
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  reply.contentType = std::string(res[http::field::content_type]);
  reply.body = res.body();
  return reply;
}

// "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a": a closing line feed adds no empty
// line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace e2e
