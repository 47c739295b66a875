#include "network/callback_pool.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "platform/log.hpp"
#include "platform/task_pool.hpp"

namespace network::internal {

void RunOnCallbackPool(std::unique_ptr<PoolTask> task) {
  using namespace std::chrono_literals;
  // Never destroyed: workers may still be inside a receiver while the process exits. A short spin
  // after each callback lets the next message of a busy client start without a kernel wake-up.
  static platform::TaskPool* pool = new platform::TaskPool(platform::TaskPool::Options{"ws-recv", 60s, 20us});
  std::shared_ptr<PoolTask> shared(std::move(task));  // the pool takes copyable tasks
  if (platform::Error err = pool->Submit([shared] { shared->Run(); }); err) {
    // No thread to be had: run it here rather than leave the client's reader waiting for ever.
    platform::StdLogger().Printf("websocket: %s", err.Text());
    shared->Run();
  }
}

}  // namespace network::internal
