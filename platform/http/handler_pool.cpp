#include "platform/http/handler_pool.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "platform/task_pool.hpp"

namespace platform::http::internal {
namespace {

std::atomic<bool> g_refuseForTest{false};

}  // namespace

Error RunOnHandlerPool(std::function<void()> task) {
  if (g_refuseForTest.load(std::memory_order_acquire)) {
    return Error::New("task pool: cannot start a thread: Resource temporarily unavailable");
  }
  // Never destroyed: workers may still be serving taken-over connections while the process exits.
  static TaskPool* pool = new TaskPool(TaskPool::Options{"http-handler", std::chrono::seconds(60), {}});
  return pool->Submit(std::move(task));
}

void RefuseHandlerThreadsForTest(bool refuse) { g_refuseForTest.store(refuse, std::memory_order_release); }

}  // namespace platform::http::internal
