#include "network/callback_pool.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "platform/task_pool.hpp"

namespace network::internal {

namespace {
std::atomic<bool> g_refuse{false};
}  // namespace

void RefuseThreadsForTest(bool refuse) { g_refuse.store(refuse); }

void StartThread(std::function<void()> fn) {
  if (g_refuse.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  std::thread(std::move(fn)).detach();
}

void RunOnCallbackPool(std::unique_ptr<PoolTask> task) {
  using namespace std::chrono_literals;
  // Never destroyed: workers may still be inside a receiver while the process exits. A spin of about
  // two loopback round trips after each callback lets a client's next message start without a kernel
  // wake-up, which on a virtual machine costs a good part of a round trip.
  static platform::TaskPool* pool = new platform::TaskPool(platform::TaskPool::Options{"ws-recv", 60s, 200us});
  std::shared_ptr<PoolTask> shared(std::move(task));  // the pool takes copyable tasks
  platform::Error err = g_refuse.load() ? platform::Error::New("task pool: cannot start a thread: refused for a test")
                                         : pool->Submit([shared] { shared->Run(); });
  if (err) {
    // No thread to be had: the task decides (its client is closed, or it runs here).
    platform::StdLogger().Printf("websocket: %s", err.Text());
    shared->Refused(err);
  }
}

}  // namespace network::internal
