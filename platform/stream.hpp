#pragma once
// Public. Byte streams: the connection interface, TCP over IPv4, and the in-memory pipe.
//
// Everything here is blocking I/O: a connection is served by one reading thread and one writing
// thread at a time, and a Close from any thread releases both at once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace platform {

// The result of one Read: n > 0 bytes and no error, or n == 0 and an error (ErrEOF() at the end).
struct ReadResult {
  size_t n = 0;
  Error err;
};

// A connected, full-duplex byte stream. An interface class; it owns its underlying resource.
//
// Thread safety: one Read and one Write may run at the same time, each from its own thread;
// Close and the address accessors are safe from any thread at any time.
//
// After Close (by this side, from any thread) a Read or Write that is blocked fails at once, and so
// does every later one: a Read then reports ErrEOF(), a Write an error naming the stream. Closing
// twice returns an error. When the peer closes, Reads report ErrEOF() once the data it sent has been
// read, and Writes fail.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to `size` bytes (size > 0) into `data`; blocks until at least one byte is there.
  virtual ReadResult Read(void* data, size_t size) = 0;
  // Writes all `size` bytes, or fails; blocks until they are written.
  virtual Error Write(const void* data, size_t size) = 0;
  // Closes the stream; see above.
  virtual Error Close() = 0;

  // "ip:port" of each end for TCP, "pipe" for the in-memory pipe.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// `auto [conn, err] = ...` binds the first two members only (see the tuple protocol below), so
// code that predates `code` reads as before.
struct ConnResult {
  std::unique_ptr<Conn> conn;
  Error err;
  // The system's error number (errno) behind a failed Accept; 0 otherwise, and for a closed listener.
  int code = 0;

  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) {
      return (conn);
    } else {
      return (err);
    }
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) {
      return (conn);
    } else {
      return (err);
    }
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0) {
      return std::move(conn);
    } else {
      return std::move(err);
    }
  }
};

// Whether an accept that failed with the system error `code` (an errno value, as in ConnResult or
// a Boost.Asio error_code's value()) is a passing condition after which accepting again may work:
// no descriptor, buffer or memory left for now (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a connection
// that failed before it was taken (ECONNABORTED, EPROTO, and the network errors that Linux hands on
// from the new connection). A listener should then pause and accept again; any other code ends it.
bool IsTemporaryAcceptError(int code);

// A listening TCP socket. An interface class.
//
// Thread safety: Accept runs on one thread at a time; Close and Addr are safe from any thread, and
// Close makes a blocked Accept, and every later one, fail at once.
class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection. On failure `code` tells a passing shortage from the end of the
  // listener (IsTemporaryAcceptError).
  virtual ConnResult Accept() = 0;
  virtual Error Close() = 0;
  // The address it listens on, "ip:port", with the port that the system chose for port 0.
  virtual std::string Addr() const = 0;
};

struct ListenResult {
  std::unique_ptr<Listener> listener;
  Error err;
};

// TCP over IPv4. `network` is "tcp4" or "tcp" (both IPv4 only); `address` is "host:port", where
// the host may be a name or a dotted address, and the port a number or a service name.
//
// Listen: an empty host means every interface; port 0 lets the system choose (see Addr()).
// Dial: an empty host means this machine. Dial waits as long as the system's connect time limit.
//
// Error texts name the operation, the network, the address and the system's reason, e.g.
//   "dial tcp4 127.0.0.1:1: connect: connection refused"
//   "listen tcp4 :80: bind: permission denied"
//   "dial tcp4 nosuch.invalid:80: lookup nosuch.invalid: Name or service not known"
//   "dial tcp4 localhost: address localhost: missing port in address"
ListenResult Listen(std::string_view network, std::string_view address);
ConnResult Dial(std::string_view network, std::string_view address);

// Takes over `fd`, a connected TCP socket that something else made (a connection taken over from
// the HTTP layer, say), as a blocking stream of `network`. The stream owns the descriptor from then
// on, also when this fails.
ConnResult AdoptTcp(int fd, std::string_view network);

// An in-memory, synchronous, full-duplex pair of connected streams: what one end writes, the
// other end reads. A Write returns only once the other end has read all of it (in as many Reads as
// it takes), and a Read returns bytes of one Write only. Closing one end makes the other end's
// Reads report ErrEOF() and its Writes fail; a Write that is waiting when either end closes fails.
// Bytes are copied once, from the writer's buffer to the reader's. While the pipe is busy a waiting
// call polls briefly before it sleeps, so handing bytes to a thread that is running takes no system
// call; an idle pipe costs no processor time.
struct Pipe {
  std::unique_ptr<Conn> first;
  std::unique_ptr<Conn> second;
};
Pipe NewPipe();

}  // namespace platform

template <>
struct std::tuple_size<platform::ConnResult> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, platform::ConnResult> {
  using type = std::unique_ptr<platform::Conn>;
};
template <>
struct std::tuple_element<1, platform::ConnResult> {
  using type = platform::Error;
};
