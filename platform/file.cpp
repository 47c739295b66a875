/*
 * Reads a file in chunks until end of file, closing the descriptor on every return after a
 * successful open.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform {

std::pair<std::string, Error> ReadWholeFile(const std::string& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::New(fmt::format("open {}: {}", path, std::strerror(errno)))};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return {{}, Error::New(fmt::format("read {}: {}", path, std::strerror(err)))};
    }
    if (n == 0) break;
    // data.size() never exceeds maxBytes, so the subtraction cannot wrap, whereas a sum could
    // overflow. With a limit of 10 and 8 held, 2 more bytes pass and 3 fail.
    if (static_cast<size_t>(n) > maxBytes - data.size()) {
      ::close(fd);
      return {{}, Error::New(fmt::format("read {}: file larger than {} bytes", path, maxBytes))};
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace platform
