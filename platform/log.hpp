#pragma once
// Public. Line loggers: each line is "YYYY/MM/DD HH:MM:SS " (local time), the message, and a line
// feed when the message has none, written whole in one write.

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

namespace spdlog {
class logger;
}

namespace platform {

// Thread-safe: lines are written one at a time under the logger's lock. An entity.
class Logger {
 public:
  // Writes to `fd`, which the logger does not own and never closes.
  explicit Logger(int fd);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs one message. A failed write is dropped.
  void Print(std::string_view message);

  template <class... Args>
  void Printf(std::string_view format, Args&&... args) {
    Print(fmt::sprintf(format, std::forward<Args>(args)...));
  }

 private:
  std::unique_ptr<spdlog::logger> logger_;
};

// The process's standard logger, on standard error. Made on first use, kept until exit.
Logger& StdLogger();

}  // namespace platform
