#pragma once
// Internal to service/. The detached, named threads of the service model and their end.

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/wait_group.hpp"
#include "service/service.hpp"

namespace service::detail {

// Where BaseService::Init takes ids: InstanceServiceMgr(), unless a test set another manager.
CServiceManager& IdSource();

// Lowers the counter of running loops when a loop's frame goes, however the loop ends. Made first
// in the frame, so it is the loop's last act.
class DoneOnExit {
 public:
  explicit DoneOnExit(platform::WaitGroup* wg) : wg_(wg) {}
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  ~DoneOnExit() { wg_->Done(); }

 private:
  platform::WaitGroup* wg_;
};

// Runs `fn` on a new thread named `name` (cut to 15 bytes) and detaches it: the loops it runs end
// on the exit queue and report their end through the counter of running loops, which their owner
// waits on before the process ends, so nothing joins them. An exception escaping `fn`, or a thread
// that cannot be made, stops the process with a message naming the thread.
template <class Fn>
void StartDetached(std::string name, Fn fn) {
  try {
    std::thread([name, fn = std::move(fn)]() mutable {
      platform::SetThreadName(name);
      try {
        fn();
      } catch (const std::exception& e) {
        platform::Panic(fmt::format("{}: uncaught exception: {}", name, e.what()));
      } catch (...) {
        platform::Panic(fmt::format("{}: uncaught exception", name));
      }
    }).detach();
  } catch (const std::system_error& e) {
    platform::Panic(fmt::format("service: cannot start thread {}: {}", name, e.what()));
  }
}

}  // namespace service::detail
