#pragma once
// Test support: a process out of file descriptors, and a socket that connects without needing one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// While it lives, no descriptor is left to open: the soft limit is lowered to a little above what
// is in use, and the rest is filled. Everything is given back when it goes (or at Release).
// Not thread-safe itself; other threads see the shortage as the system's.
class FdShortage {
 public:
  FdShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(probe + 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    fds_.push_back(probe);
    for (;;) {
      const int fd = ::fcntl(probe, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  FdShortage(const FdShortage&) = delete;
  FdShortage& operator=(const FdShortage&) = delete;
  ~FdShortage() { Release(); }

  // The limit goes back first, so that whoever gets the first descriptor back finds more (the
  // sanitizers' own checks need some).
  void Release() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// A TCP socket made now, to be connected when there may be no descriptor left for a new one.
class SpareSocket {
 public:
  SpareSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  SpareSocket(const SpareSocket&) = delete;
  SpareSocket& operator=(const SpareSocket&) = delete;
  ~SpareSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to "127.0.0.1:port" as `addr` ("ip:port", IPv4 literal); no name lookup, no new descriptor.
  bool Connect(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Hands the descriptor over (to platform::AdoptTcp, say).
  int Take() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace testsupport
