#include "platform/http/handler_pool.hpp"

#include <chrono>
#include <utility>

#include "platform/log.hpp"
#include "platform/task_pool.hpp"

namespace platform::http::internal {

void RunOnHandlerPool(std::function<void()> task) {
  // Never destroyed: workers may still be serving taken-over connections while the process exits.
  static TaskPool* pool = new TaskPool(TaskPool::Options{"http-handler", std::chrono::seconds(60), {}});
  if (Error err = pool->Submit(task); err) {
    // No thread to be had: run it here rather than leave the connection unanswered for ever.
    StdLogger().Printf("http: %s", err.Text());
    task();
  }
}

}  // namespace platform::http::internal
