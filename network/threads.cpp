/*
 * Starts detached threads, unless a process-wide atomic flag makes the start throw.
 */
#include "network/threads.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace network::internal {

namespace {
std::atomic<bool> g_refuse{false};
}  // namespace

void RefuseThreadsForTest(bool refuse) { g_refuse.store(refuse); }

void StartThread(std::function<void()> fn) {
  if (g_refuse.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  // Nothing can join it, so whatever `fn` refers to must outlive the thread.
  std::thread(std::move(fn)).detach();
}

}  // namespace network::internal
