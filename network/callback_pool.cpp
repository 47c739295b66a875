#include "network/callback_pool.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "platform/log.hpp"
#include "platform/task_pool.hpp"

namespace network::internal {

void RunOnCallbackPool(std::unique_ptr<PoolTask> task) {
  using namespace std::chrono_literals;
  // Never destroyed: workers may still be inside a receiver while the process exits. A spin of about
  // two loopback round trips after each callback lets a client's next message start without a kernel
  // wake-up, which on a virtual machine costs a good part of a round trip.
  static platform::TaskPool* pool = new platform::TaskPool(platform::TaskPool::Options{"ws-recv", 60s, 200us});
  std::shared_ptr<PoolTask> shared(std::move(task));  // the pool takes copyable tasks
  if (platform::Error err = pool->Submit([shared] { shared->Run(); }); err) {
    // No thread to be had: run it here rather than leave the client's reader waiting for ever.
    platform::StdLogger().Printf("websocket: %s", err.Text());
    shared->Run();
  }
}

}  // namespace network::internal
