#pragma once
// Internal to network. The elastic pool on which receiver callbacks run, so that a receiver that
// blocks (a synchronous remote call, say) holds a thread of its own and never an I/O thread, and
// stalls no client but its own.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace network::internal {

// A task for the pool: move-only, so it can carry a coroutine's completion handler.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  virtual void Run() = 0;
  // The pool had no thread for it (`why`); called on the submitting thread instead of Run.
  virtual void Refused(const platform::Error& why) = 0;
};

// Runs `task` on an idle worker, or on a new one when none is idle; there is no cap, so a blocked
// task never keeps another from starting. Workers idle for a minute retire. Made on first use and
// kept until exit. When the OS gives no thread, logs it and calls the task's Refused. Thread-safe;
// never blocks.
void RunOnCallbackPool(std::unique_ptr<PoolTask> task);

// Starts `fn` on a detached thread of its own. Throws std::system_error when the OS gives no thread.
void StartThread(std::function<void()> fn);

// Test seam: while true, the pool refuses every task and StartThread throws, as if the OS had no
// thread to give.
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

// A pool task that only runs `fn`; when the pool refuses it, `fn` runs on the submitting thread, for
// work that must happen once whatever the cost (a client's OnDisconnect).
template <class Fn>
class FnTask final : public PoolTask {
 public:
  explicit FnTask(Fn fn) : fn_(std::move(fn)) {}
  void Run() override { CallReceiver(fn_); }
  void Refused(const platform::Error&) override { CallReceiver(fn_); }

 private:
  Fn fn_;
};

// A pool task that runs `fn`, then posts `handler` to its executor with no error; refused, it posts
// `handler` with the refusal and `fn` never runs.
template <class Handler, class Fn, class Work>
class ResumingTask final : public PoolTask {
 public:
  ResumingTask(Handler handler, Fn fn, Work work)
      : handler_(std::move(handler)), fn_(std::move(fn)), work_(std::move(work)) {}
  void Run() override {
    CallReceiver(fn_);
    boost::asio::post(work_, boost::asio::append(std::move(handler_), platform::Error()));
  }
  void Refused(const platform::Error& why) override {
    boost::asio::post(work_, boost::asio::append(std::move(handler_), why));
  }

 private:
  Handler handler_;
  Fn fn_;
  Work work_;  // the handler's executor, counted as busy while the task runs elsewhere
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor once `fn` has
// returned, with no error; with the pool's error, and `fn` not run, when the pool had no thread.
template <class Fn>
boost::asio::awaitable<platform::Error> RunOffIo(Fn fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(platform::Error)>(
      [](auto handler, Fn f) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Task = ResumingTask<decltype(handler), Fn, decltype(work)>;
        RunOnCallbackPool(std::make_unique<Task>(std::move(handler), std::move(f), std::move(work)));
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace network::internal
