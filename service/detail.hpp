#pragma once
// Internal to service/. The detached, named threads of the service model and their end.

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/task_pool.hpp"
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
// waits on before the process ends, so nothing joins them. An exception escaping `fn` stops the
// process with a message naming the thread. When no thread can be had, `fn` never runs: that is
// logged on standard error, the node goes on without it, and false is returned, so that the owner
// counts out a loop that never began.
template <class Fn>
bool StartDetached(std::string name, Fn fn) {
  const platform::Error err = platform::StartThread(name, [name, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      platform::Panic(fmt::format("{}: uncaught exception: {}", name, e.what()));
    } catch (...) {
      platform::Panic(fmt::format("{}: uncaught exception", name));
    }
  });
  if (!err) return true;
  platform::StdLogger().Printf("service: %s", err.Text());
  return false;
}

}  // namespace service::detail
