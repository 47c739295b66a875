#include "service/service.hpp"

#include "platform/annotations.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace service {
namespace {

// The log file's loggers. Each InitLog makes a new one (tests call it more than once); none is
// destroyed and no file is closed before the process ends, so a thread that still holds an older
// one never writes through a dangling logger.
struct LogFiles {
  platform::Mutex madeMutex;
  std::vector<std::unique_ptr<platform::Logger>> made GUARDED_BY(madeMutex);
  // Release/acquire: a logger is complete before another thread can reach it.
  std::atomic<platform::Logger*> current{nullptr};
};

LogFiles& Files() {
  static LogFiles* const files = [] {
    auto* f = new LogFiles();  // kept until exit, like the file
    // Until InitLog, lines are dropped: every write to an invalid descriptor fails.
    platform::MutexLock lock(f->madeMutex);
    f->made.push_back(std::make_unique<platform::Logger>(-1));
    f->current.store(f->made.back().get(), std::memory_order_release);
    return f;
  }();
  return *files;
}

}  // namespace

void InitLog() {
  const int fd = ::open("log.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    platform::StdLogger().Print("open file error");
    std::fflush(nullptr);
    std::_Exit(1);  // at once: no exit handlers run while other threads may still be working
  }
  LogFiles& files = Files();
  platform::MutexLock lock(files.madeMutex);
  files.made.push_back(std::make_unique<platform::Logger>(fd));
  files.current.store(files.made.back().get(), std::memory_order_release);
}

platform::Logger& Log() { return *Files().current.load(std::memory_order_acquire); }

}  // namespace service
