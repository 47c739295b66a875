#pragma once
// A blocking loopback TCP client for fuzz targets that drive a real listener: sends the whole input,
// ends its sending side, and collects what comes back until the server closes or `timeout` passes.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzutil {

struct Exchange {
  std::string reply;
  bool closed = false;  // the server closed (or reset) the connection before the time limit
};

// `port` on 127.0.0.1. Stops the process when no connection can be made at all. libFuzzer's
// timers interrupt system calls, so every call here goes on after EINTR.
inline int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on in the background: wait for it and read its outcome.
    int code = errno;
    if (code == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof code;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
    }
    if (code != 0) {
      errno = code;
      std::perror("fuzz: connect to the loopback listener");
      std::abort();
    }
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends what it can of `bytes` (the server may stop reading and close early), then collects.
inline Exchange SendAll(int fd, std::string_view bytes, bool endSending) {
  Exchange ex;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (endSending) ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ex.reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0: orderly close; a reset also means the server let go. A time-out leaves closed false.
    ex.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  ::close(fd);
  return ex;
}

}  // namespace fuzzutil
