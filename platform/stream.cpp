#include "platform/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/annotations.hpp"
#include "platform/cpu_relax.hpp"

namespace platform {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";
constexpr std::string_view kClosedPipeText = "io: read/write on closed pipe";

// The system's reason for errno value `code`, with a lower-case first letter ("connection refused").
std::string Reason(int code) {
  char buf[256];
  std::string text = ::strerror_r(code, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OpError(std::string_view op, std::string_view network, std::string_view address, std::string_view reason) {
  std::string text;
  text.reserve(op.size() + network.size() + address.size() + reason.size() + 4);
  text.append(op).append(" ").append(network).append(" ").append(address).append(": ").append(reason);
  return Error::New(std::move(text));
}

std::string SockAddrText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::string LocalText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return SockAddrText(sa);
}

std::string PeerText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return SockAddrText(sa);
}

// Counts the system calls in flight on one descriptor, so that Close can wake them (shutdown) and
// the descriptor is released only once none uses it: a number is never reused under a blocked call.
class FdUse {
 public:
  explicit FdUse(int fd) : fd_(fd) {}
  ~FdUse() {
    if (!released_) ::close(fd_);
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;

  int fd() const { return fd_; }

  // False when closed; otherwise the caller may use fd() until Leave.
  bool Enter() {
    std::scoped_lock lock(mutex_);
    if (closed_) return false;
    ++inflight_;
    return true;
  }

  void Leave() {
    std::scoped_lock lock(mutex_);
    if (--inflight_ == 0 && closed_) Release();
  }

  bool Closed() {
    std::scoped_lock lock(mutex_);
    return closed_;
  }

  // False when it was closed already.
  bool Close() {
    std::scoped_lock lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes blocked recv, send and accept
    if (inflight_ == 0) Release();
    return true;
  }

 private:
  void Release() {  // mutex_ held
    released_ = true;
    ::close(fd_);
  }

  const int fd_;
  std::mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  int inflight_ GUARDED_BY(mutex_) = 0;
  bool released_ = false;  // written under mutex_, read by the destructor when no one else is left
};

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, std::string network)
      : use_(fd), network_(std::move(network)), local_(LocalText(fd)), remote_(PeerText(fd)) {
    SetNoDelay(fd);
  }

  ReadResult Read(void* data, size_t size) override {
    if (!use_.Enter()) return {0, ErrEOF()};
    ssize_t n;
    do {
      n = ::recv(use_.fd(), data, size, 0);
    } while (n < 0 && errno == EINTR);
    const int code = errno;
    use_.Leave();
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0 || use_.Closed()) return {0, ErrEOF()};
    return {0, IoError("read", Reason(code))};
  }

  Error Write(const void* data, size_t size) override {
    if (!use_.Enter()) return IoError("write", kClosedText);
    const auto* p = static_cast<const uint8_t*>(data);
    int code = 0;
    while (size > 0) {
      const ssize_t n = ::send(use_.fd(), p, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        code = errno;
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    use_.Leave();
    if (code == 0) return Error();
    return IoError("write", use_.Closed() ? std::string(kClosedText) : Reason(code));
  }

  Error Close() override {
    if (!use_.Close()) return IoError("close", kClosedText);
    return Error();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  Error IoError(std::string_view op, std::string_view reason) const {
    return OpError(op, network_, local_ + "->" + remote_, reason);
  }

  FdUse use_;
  const std::string network_;
  const std::string local_;
  const std::string remote_;
};

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, std::string network) : use_(fd), network_(std::move(network)), addr_(LocalText(fd)) {}

  ConnResult Accept() override {
    if (!use_.Enter()) return {nullptr, OpError("accept", network_, addr_, kClosedText)};
    int fd;
    do {
      fd = ::accept4(use_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    const int code = errno;
    use_.Leave();
    if (fd >= 0) return {std::make_unique<TcpConn>(fd, network_), Error()};
    if (use_.Closed()) return {nullptr, OpError("accept", network_, addr_, kClosedText)};
    return {nullptr, OpError("accept", network_, addr_, Reason(code)), code};
  }

  Error Close() override {
    if (!use_.Close()) return OpError("close", network_, addr_, kClosedText);
    return Error();
  }

  std::string Addr() const override { return addr_; }

 private:
  FdUse use_;
  const std::string network_;
  const std::string addr_;
};

// Resolves `address` ("host:port") to IPv4 socket addresses; on failure the text after "op net addr: ".
struct Resolved {
  addrinfo* list = nullptr;
  std::string reason;
  ~Resolved() {
    if (list) ::freeaddrinfo(list);
  }
};

void Resolve(std::string_view address, bool passive, Resolved& out) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    out.reason = "address " + std::string(address) + ": missing port in address";
    return;
  }
  const std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.find(':') != std::string::npos) {
    out.reason = "address " + std::string(address) + ": too many colons in address";
    return;
  }
  bool numeric = !port.empty();
  for (char c : port) numeric = numeric && c >= '0' && c <= '9';
  if (port.empty() || (numeric && (port.size() > 5 || std::stoul(port) > 65535))) {
    out.reason = "address " + std::string(address) + ": invalid port";
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = (passive ? AI_PASSIVE : 0) | (numeric ? AI_NUMERICSERV : 0);
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? Reason(errno) : ::gai_strerror(rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    out.reason = "lookup " + (host.empty() ? std::string(port) : host) + ": " + text;
    out.list = nullptr;
  }
}

bool KnownNetwork(std::string_view network) { return network == "tcp4" || network == "tcp"; }

// Connects a blocking socket; a connect interrupted by a signal goes on in the background, so it
// is awaited with poll and its outcome read from SO_ERROR.
int ConnectFd(int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int code = 0;
  socklen_t clen = sizeof code;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &clen) != 0) return errno;
  return code;
}

// How long a Read polls for a Write before it sleeps, when the Read before it waited less than
// this (the pipe is busy: a call's answer, the next request); after a longer wait it sleeps at once,
// so an idle pipe costs no processor time. Waking a sleeping thread costs tens of microseconds on a
// busy machine; a poll that finds the bytes costs none, and takes no system call on either side.
constexpr std::chrono::microseconds kReadSpin{100};
// How long a Write whose bytes wait for a reader that is running elsewhere polls before it sleeps:
// the reader is usually back in Read within microseconds.
constexpr std::chrono::microseconds kDrainSpin{50};

// One direction of a pipe. A Write meets its reader in one of two ways: when the reader is already
// waiting, the writer copies straight into the reader's buffer and, if that took everything,
// returns without waiting (the bytes have been read: that Read can only return them); otherwise
// it leaves its bytes here and waits until Reads have taken them all. Either way a Read returns
// bytes of one Write only, and never any that a Write still in progress has not handed over, and
// each byte is copied once. Waiting threads poll first and sleep after; a thread that hands
// something over wakes the other only when it sleeps.
struct PipeFlow {
  // The bytes of the Write in progress that the reader has not taken yet.
  const uint8_t* data = nullptr;
  size_t left = 0;
  bool writing = false;
  // A Read waiting for bytes: its buffer, and what a writer put there (0: nothing yet).
  uint8_t* readBuf = nullptr;
  size_t readCap = 0;
  size_t readGot = 0;
  bool reading = false;
  bool readerAsleep = false;  // on readerWake
  int writersAsleep = 0;      // on writerWake: the Write in progress, and Writes waiting for their turn
  // How long the latest Read that had to wait waited; the first one polls.
  std::chrono::steady_clock::duration lastReadWait{};
  // Mirrors for threads that poll without the lock; stored under the mutex, release and acquire,
  // and a thread that sees a change takes the mutex before it relies on it.
  std::atomic<bool> readable{false};  // readGot > 0 or left > 0, or the pipe closed
  std::atomic<bool> drained{true};    // left == 0, or the pipe closed
  // Separate wake-ups for the two roles, so that a hand-over wakes only the thread it concerns
  // and never the other direction's threads.
  std::condition_variable readerWake;
  std::condition_variable writerWake;
};

struct PipeShared {
  std::mutex mutex;
  PipeFlow flow[2] GUARDED_BY(mutex);  // flow[i]: written by end i, read by end 1 - i
  bool closed[2] GUARDED_BY(mutex) = {false, false};

  // mutex held
  bool Closed() const { return closed[0] || closed[1]; }
};

// Wake-ups are sent after the lock is released, so that the woken thread does not block on it at
// once. The condition variables outlive the call: both ends share PipeShared and this end is in use.
class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeShared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { static_cast<void>(Close()); }

  ReadResult Read(void* data, size_t size) override {
    PipeShared& s = *shared_;
    PipeFlow& in = s.flow[1 - side_];
    std::unique_lock lock(s.mutex);
    if (s.Closed()) return {0, ErrEOF()};
    if (in.left == 0) {
      in.readBuf = static_cast<uint8_t*>(data);
      in.readCap = size;
      in.readGot = 0;
      in.reading = true;
      in.readable.store(false, std::memory_order_relaxed);
      auto ready = [&] { return in.readGot > 0 || in.left > 0 || s.Closed(); };
      const auto start = std::chrono::steady_clock::now();
      if (in.lastReadWait < kReadSpin) {
        lock.unlock();
        internal::SpinFor(kReadSpin, [&] { return in.readable.load(std::memory_order_acquire); });
        lock.lock();
      }
      if (!ready()) {
        in.readerAsleep = true;
        in.readerWake.wait(lock, ready);
        in.readerAsleep = false;
      }
      in.lastReadWait = std::chrono::steady_clock::now() - start;
      const size_t got = in.readGot;
      in.reading = false;
      in.readBuf = nullptr;
      in.readCap = in.readGot = 0;
      // Bytes put here were reported written: they are returned even when the pipe has closed since.
      if (got > 0) return {got, Error()};
      if (s.Closed()) return {0, ErrEOF()};
    }
    const size_t n = size < in.left ? size : in.left;
    std::memcpy(data, in.data, n);
    in.data += n;
    in.left -= n;
    bool wake = false;
    if (in.left == 0) {
      in.drained.store(true, std::memory_order_release);
      wake = in.writersAsleep > 0;
    }
    lock.unlock();
    if (wake) in.writerWake.notify_all();  // the writer, and a second Write waiting for its turn
    return {n, Error()};
  }

  Error Write(const void* data, size_t size) override {
    PipeShared& s = *shared_;
    PipeFlow& out = s.flow[side_];
    std::unique_lock lock(s.mutex);
    while (out.writing && !s.Closed()) {
      ++out.writersAsleep;
      out.writerWake.wait(lock);
      --out.writersAsleep;
    }
    if (s.Closed()) return Error::New(std::string(kClosedPipeText));
    if (size == 0) return Error();
    const auto* p = static_cast<const uint8_t*>(data);
    if (out.reading && out.readGot == 0) {
      const size_t n = size < out.readCap ? size : out.readCap;
      std::memcpy(out.readBuf, p, n);
      out.readGot = n;
      out.readable.store(true, std::memory_order_release);
      p += n;
      size -= n;
      if (size == 0) {
        const bool wake = out.readerAsleep;
        lock.unlock();
        if (wake) out.readerWake.notify_one();
        return Error();
      }
    }
    out.writing = true;
    out.data = p;
    out.left = size;
    out.drained.store(false, std::memory_order_relaxed);
    out.readable.store(true, std::memory_order_release);
    const bool wake = out.readerAsleep;
    lock.unlock();
    if (wake) out.readerWake.notify_one();
    // The reader is running (it was not waiting, or has bytes to return first) and comes back
    // for the rest soon; polling for that spares a sleep and a wake-up on both sides.
    internal::SpinFor(kDrainSpin, [&] { return out.drained.load(std::memory_order_acquire); });
    lock.lock();
    while (out.left > 0 && !s.Closed()) {
      ++out.writersAsleep;
      out.writerWake.wait(lock);
      --out.writersAsleep;
    }
    const bool all = out.left == 0;
    out.data = nullptr;
    out.left = 0;
    out.writing = false;
    const bool next = out.writersAsleep > 0;
    lock.unlock();
    if (next) out.writerWake.notify_all();  // a second Write waiting for its turn
    return all ? Error() : Error::New(std::string(kClosedPipeText));
  }

  Error Close() override {
    PipeShared& s = *shared_;
    {
      std::scoped_lock lock(s.mutex);
      if (s.closed[side_]) return Error::New(std::string(kClosedPipeText));
      s.closed[side_] = true;
      for (PipeFlow& f : s.flow) {
        f.readable.store(true, std::memory_order_release);
        f.drained.store(true, std::memory_order_release);
      }
    }
    for (PipeFlow& f : s.flow) {
      f.readerWake.notify_all();
      f.writerWake.notify_all();
    }
    return Error();
  }

  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "pipe"; }

 private:
  const std::shared_ptr<PipeShared> shared_;
  const int side_;
};

}  // namespace

bool IsTemporaryAcceptError(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:  // a firewall rule refused this one connection
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

ListenResult Listen(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) return {nullptr, OpError("listen", network, address, "unknown network " + std::string(network))};
  Resolved r;
  Resolve(address, true, r);
  if (!r.reason.empty()) return {nullptr, OpError("listen", network, address, r.reason)};
  std::string reason = "no suitable address";
  for (addrinfo* ai = r.list; ai; ai = ai->ai_next) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = "socket: " + Reason(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + Reason(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      reason = "listen: " + Reason(errno);
      ::close(fd);
      continue;
    }
    return {std::make_unique<TcpListener>(fd, std::string(network)), Error()};
  }
  return {nullptr, OpError("listen", network, address, reason)};
}

ConnResult Dial(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) return {nullptr, OpError("dial", network, address, "unknown network " + std::string(network))};
  Resolved r;
  Resolve(address, false, r);
  if (!r.reason.empty()) return {nullptr, OpError("dial", network, address, r.reason)};
  std::string reason = "no suitable address";
  for (addrinfo* ai = r.list; ai; ai = ai->ai_next) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = "socket: " + Reason(errno);
      continue;
    }
    const int code = ConnectFd(fd, ai->ai_addr, ai->ai_addrlen);
    if (code != 0) {
      reason = "connect: " + Reason(code);
      ::close(fd);
      continue;
    }
    return {std::make_unique<TcpConn>(fd, std::string(network)), Error()};
  }
  return {nullptr, OpError("dial", network, address, reason)};
}

ConnResult AdoptTcp(int fd, std::string_view network) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int code = errno;
    ::close(fd);
    return {nullptr, Error::New("fcntl: " + Reason(code))};
  }
  return {std::make_unique<TcpConn>(fd, std::string(network)), Error()};
}

Pipe NewPipe() {
  auto shared = std::make_shared<PipeShared>();
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

}  // namespace platform
