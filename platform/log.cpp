#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace platform {
namespace {

// Formats into memory and hands each line to the descriptor in one write, so lines from several
// processes or loggers on one file never split. base_sink's mutex is the logger's lock.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // dropped, as a failed log write must be
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  const int fd_;
};

}  // namespace

Logger::Logger(int fd) {
  auto sink = std::make_shared<FdSink>(fd);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S %v",
                                                                  spdlog::pattern_time_type::local, "\n"));
  logger_ = std::make_unique<spdlog::logger>("line", std::move(sink));
  logger_->set_level(spdlog::level::trace);
}

Logger::~Logger() = default;

void Logger::Print(std::string_view message) {
  // The formatter always ends a line with a line feed; drop one that the message brings itself.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  logger_->log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

Logger& StdLogger() {
  static Logger* logger = new Logger(STDERR_FILENO);  // kept until exit: threads may log during shutdown
  return *logger;
}

}  // namespace platform
