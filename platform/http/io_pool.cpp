#include "platform/http/http.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/console.hpp"
#include "platform/log.hpp"

namespace platform::http {
namespace {

struct IoPool {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
};

}  // namespace

boost::asio::io_context& IoContext() {
  static IoPool* pool = [] {
    // Never destroyed: the I/O threads run until the process ends and may still be inside the
    // context while it exits.
    auto* made = new IoPool;
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
    unsigned started = 0;
    for (unsigned i = 0; i < count; ++i) {
      // Detached for the same reason: nothing ever stops them.
      try {
        std::thread([made, i] {
          SetThreadName("io:" + std::to_string(i));
          for (;;) {
            try {
              made->context.run();
              return;
            } catch (const std::exception& e) {
              StdLogger().Printf("io:%d: uncaught exception: %s", i, e.what());
            } catch (...) {
              StdLogger().Printf("io:%d: uncaught exception", i);
            }
          }
        }).detach();
        ++started;
      } catch (const std::system_error& e) {
        StdLogger().Printf("http: cannot start I/O thread io:%d: %s", i, e.what());
      }
    }
    if (started == 0) StdLogger().Print("http: no I/O thread could start: nothing will be served");
    return made;
  }();
  return pool->context;
}

}  // namespace platform::http
