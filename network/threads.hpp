#pragma once
// Internal to network. Starting the server's own threads (with a seam that makes the OS refuse
// them), and calling the receiver so that what it throws ends nothing.

#include <exception>
#include <functional>

#include "platform/log.hpp"

namespace network::internal {

// Starts `fn` on a detached thread of its own. Throws std::system_error when the OS gives no thread.
void StartThread(std::function<void()> fn);

// Test seam: while true, StartThread throws, as if the OS had no thread to give.
void RefuseThreadsForTest(bool refuse);

// Runs a receiver call; an exception from it is logged and swallowed: a faulty receiver must not end
// its client's reader half-way.
template <class Fn>
void CallReceiver(Fn& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    platform::StdLogger().Printf("websocket: receiver threw: %s", e.what());
  } catch (...) {
    platform::StdLogger().Print("websocket: receiver threw an unknown exception");
  }
}

}  // namespace network::internal
