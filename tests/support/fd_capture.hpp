#pragma once
// Test support: captures everything written to a file descriptor (standard output, standard error)
// while it lives, through a pipe drained by a thread of its own so that writers never block.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

// Not thread-safe itself: make and finish it on one thread, while others may write to the fd.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);  // what stdio holds already belongs to the terminal, not to the capture
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    saved_ = ::dup(fd_);
    ::dup2(pipeFds[1], fd_);
    ::close(pipeFds[1]);
    readFd_ = pipeFds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { Finish(); }

  // Restores the fd and returns all that was written to it. Writers must have finished their
  // writes; later writes go to the original fd.
  const std::string& Finish() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);  // closes the pipe's last write end, so the reader sees the end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(readFd_);
    }
    return text_;
  }

 private:
  const int fd_;
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace testsupport
