#pragma once
// Internal to platform_http. The elastic pool on which HTTP handlers run, so that a handler that
// blocks (a take-over that serves a connection for hours, a 30-second CPU profile) holds one
// thread of its own and never an I/O thread.

#include <functional>

#include "platform/error.hpp"

namespace platform::http::internal {

// Runs `task` on an idle worker, or on a new one when none is idle; there is no cap. Workers idle
// for a minute retire. The pool is made on first use and kept until exit. Thread-safe; never blocks.
// Fails when the OS refuses a new thread; `task` is then dropped without running, and the caller
// refuses the work it was for.
[[nodiscard]] Error RunOnHandlerPool(std::function<void()> task);

// For tests: while `refuse` holds, every RunOnHandlerPool fails as when the OS refuses a thread.
void RefuseHandlerThreadsForTest(bool refuse);

}  // namespace platform::http::internal
