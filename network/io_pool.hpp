#pragma once
// Internal to network. The I/O threads that serve WebSocket clients. Each thread runs a context of
// its own and each client stays on one context, so that a message is read, handed to the receiver
// and answered on one thread, with no crossing between threads. Receiver calls run there too; a
// watcher gives a context another thread when one of its calls goes on for longer than
// kBlockedAfter, so that a receiver that blocks stalls only its own client.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace network::internal {

// How long a call may hold an I/O thread before the watcher starts another thread on its context;
// a call is taken as blocked once the watcher has seen it in two passes, this far apart.
inline constexpr std::chrono::milliseconds kBlockedAfter{1};

// The context for a new client; the contexts are handed out in turn. Made on first use (with its
// threads), kept until the process ends.
boost::asio::io_context& NextClientContext();

// The number of client contexts.
size_t ClientContexts();

struct IoWorker;

// Marks the calling thread, while the object lives, as inside a call that may block (a receiver
// call). Does nothing on a thread that is not one of the pool's, and inside another BlockingCall.
// Confined to one thread.
class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  IoWorker* worker_;  // null: nothing marked
  uint64_t epoch_ = 0;
};

}  // namespace network::internal
