#include "network/io_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "network/threads.hpp"
#include "platform/mutex.hpp"
#include "platform/annotations.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"

namespace network::internal {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The high bit of a worker's epoch: the watcher has started another thread on the worker's context
// during the current call, so one thread leaves that context when the call ends.
constexpr uint64_t kReplaced = uint64_t{1} << 63;

struct IoWorker {
  // Odd while the thread is inside a BlockingCall; written by the thread, and by the watcher only to
  // set kReplaced on an odd value.
  std::atomic<uint64_t> epoch{0};
  size_t context = 0;      // the context it runs; changes only while it is spare, under the pool's mutex
  uint64_t seen = 0;       // the epoch at the watcher's last pass; the watcher's, under the mutex
  std::optional<size_t> assigned;  // the context a spare (parked thread) is given; under the mutex
  std::condition_variable wake;    // a spare waits on it for `assigned`
};

namespace {

// A spare I/O thread that got no context for this long ends.
constexpr auto kSpareIdle = 60s;
// Passes of the watcher without any call in progress before it sleeps until the next call.
constexpr int kQuietPasses = 1000;

// Thrown by a handler to take the thread that runs it off its context: a context that got another
// thread for a blocked call has one too many once the call has ended.
struct LeaveContext {};

thread_local IoWorker* t_worker = nullptr;
thread_local int t_depth = 0;  // BlockingCalls alive on this thread

unsigned ContextCount() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u); }

class Pool {
 public:
  Pool() {
    const unsigned n = ContextCount();
    contexts_.reserve(n);
    for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<Context>());
    unsigned started = 0;
    for (unsigned i = 0; i < n; ++i) started += AddThread(i, /*forWatcher=*/false) ? 1 : 0;
    if (started == 0) platform::StdLogger().Print("websocket: no I/O thread could start: no client will be served");
    try {
      std::thread([this] { Watch(); }).detach();
    } catch (const std::system_error& e) {
      platform::StdLogger().Printf("websocket: cannot start the I/O watcher: %s", e.what());
    }
  }

  asio::io_context& Next() { return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io; }
  size_t Size() const { return contexts_.size(); }

  void Entered() {
    // Pairs with the watcher's check before it sleeps: either it sees this call, or this sees it asleep.
    if (watcherAsleep_.load(std::memory_order_seq_cst)) {
      {
        platform::MutexLock lock(mutex_);
        watcherAsleep_.store(false, std::memory_order_seq_cst);
      }
      watcherWake_.notify_one();
    }
  }

  // Takes one thread off context `index`, which has one more than it needs.
  void Leave(size_t index) {
    try {
      asio::post(contexts_[index]->io, [] { throw LeaveContext{}; });
    } catch (const std::exception& e) {
      // The context keeps one thread more than it needs; nothing is lost.
      platform::StdLogger().Printf("websocket: I/O thread cannot leave its context: %s", e.what());
    }
  }

 private:
  struct Context {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };

  // Gives context `index` one more thread: a spare one, or a new one. False when the OS gives no
  // thread (logged).
  bool AddThread(size_t index, bool forWatcher) {
    platform::UniqueLock lock(mutex_);
    if (!spares_.empty()) {
      IoWorker* worker = spares_.back();
      spares_.pop_back();
      worker->assigned = index;
      worker->wake.notify_one();
      return true;
    }
    auto owned = std::make_unique<IoWorker>();
    IoWorker* worker = owned.get();
    worker->context = index;
    workers_.push_back(std::move(owned));
    try {
      // The watcher's threads honour the test seam; the first ones are the pool's own.
      if (forWatcher) {
        StartThread([this, worker] { Serve(worker); });
      } else {
        std::thread([this, worker] { Serve(worker); }).detach();
      }
    } catch (const std::system_error& e) {
      workers_.pop_back();
      if (!refusing_) platform::StdLogger().Printf("websocket: cannot start an I/O thread: %s", e.what());
      refusing_ = true;
      return false;
    }
    refusing_ = false;
    return true;
  }

  // A thread's body: runs its context until it is told to leave, then waits as a spare for another.
  void Serve(IoWorker* worker) {
    t_worker = worker;
    size_t index;
    {
      platform::MutexLock lock(mutex_);
      index = worker->context;
    }
    for (;;) {
      platform::SetThreadName("ws-io:" + std::to_string(index));
      asio::io_context& io = contexts_[index]->io;
      for (;;) {
        try {
          io.run();  // never returns: the context always has work
          return;
        } catch (const LeaveContext&) {
          break;
        } catch (const std::exception& e) {
          platform::StdLogger().Printf("ws-io:%d: uncaught exception: %s", static_cast<int>(index), e.what());
        } catch (...) {
          platform::StdLogger().Printf("ws-io:%d: uncaught exception", static_cast<int>(index));
        }
      }
      platform::SetThreadName("ws-io-spare");
      platform::UniqueLock lock(mutex_);
      worker->assigned.reset();
      spares_.push_back(worker);
      if (!lock.WaitFor(worker->wake, kSpareIdle, [worker] { return worker->assigned.has_value(); })) {
        std::erase(spares_, worker);
        std::erase_if(workers_, [worker](const auto& w) { return w.get() == worker; });
        t_worker = nullptr;
        return;
      }
      worker->context = index = *worker->assigned;
    }
  }

  // Every kBlockedAfter: a call that has held its thread since the last pass gets its context
  // another thread.
  void Watch() {
    platform::SetThreadName("ws-watch");
    int quiet = 0;
    for (;;) {
      std::this_thread::sleep_for(kBlockedAfter);
      try {
        quiet = Pass() ? 0 : quiet + 1;
      } catch (const std::exception& e) {
        platform::StdLogger().Printf("ws-watch: %s", e.what());
      }
      if (quiet >= kQuietPasses) {
        SleepUntilACall();
        quiet = 0;
      }
    }
  }

  // One look at every thread; whether any was in a call or had been since the last look.
  bool Pass() {
    struct Blocked {
      IoWorker* worker;
      uint64_t epoch;
      size_t context;
    };
    std::vector<Blocked> blocked;
    bool busy = false;
    {
      platform::MutexLock lock(mutex_);
      for (const auto& w : workers_) {
        const uint64_t epoch = w->epoch.load(std::memory_order_acquire);
        if ((epoch & 1) != 0 || epoch != w->seen) busy = true;
        if ((epoch & 1) != 0 && (epoch & kReplaced) == 0 && epoch == w->seen) {
          blocked.push_back({w.get(), epoch, w->context});
        }
        w->seen = epoch;
      }
    }
    for (const Blocked& b : blocked) {
      if (!AddThread(b.context, /*forWatcher=*/true)) continue;  // tried again at the next pass
      bool ended = true;
      {
        // Under the lock the worker cannot end meanwhile (only spares end, and under the lock).
        platform::MutexLock lock(mutex_);
        const bool alive = std::any_of(workers_.begin(), workers_.end(),
                                       [&b](const auto& w) { return w.get() == b.worker; });
        uint64_t expected = b.epoch;
        ended = !alive || !b.worker->epoch.compare_exchange_strong(expected, b.epoch | kReplaced,
                                                                   std::memory_order_acq_rel);
      }
      if (ended) Leave(b.context);  // the call ended meanwhile: the new thread is one too many
    }
    return busy;
  }

  void SleepUntilACall() {
    platform::UniqueLock lock(mutex_);
    watcherAsleep_.store(true, std::memory_order_seq_cst);
    for (const auto& w : workers_) {
      if ((w->epoch.load(std::memory_order_seq_cst) & 1) != 0) {
        watcherAsleep_.store(false, std::memory_order_seq_cst);
        return;
      }
    }
    lock.Wait(watcherWake_, [this] { return !watcherAsleep_.load(std::memory_order_seq_cst); });
  }

  std::vector<std::unique_ptr<Context>> contexts_;  // fixed once made
  std::atomic<size_t> next_{0};

  platform::Mutex mutex_;
  std::vector<std::unique_ptr<IoWorker>> workers_ GUARDED_BY(mutex_);  // every thread, running or spare
  std::vector<IoWorker*> spares_ GUARDED_BY(mutex_);
  bool refusing_ GUARDED_BY(mutex_) = false;  // the last thread start failed (logged once per run)
  std::condition_variable watcherWake_;
  std::atomic<bool> watcherAsleep_{false};
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: its threads run until the process ends
  return *pool;
}

}  // namespace

asio::io_context& NextClientContext() { return ThePool().Next(); }

size_t ClientContexts() { return ThePool().Size(); }

BlockingCall::BlockingCall() : worker_(t_depth++ == 0 ? t_worker : nullptr) {
  if (worker_ == nullptr) return;
  epoch_ = worker_->epoch.load(std::memory_order_relaxed) + 1;
  worker_->epoch.store(epoch_, std::memory_order_seq_cst);
  ThePool().Entered();
}

BlockingCall::~BlockingCall() {
  --t_depth;
  if (worker_ == nullptr) return;
  const uint64_t before = worker_->epoch.exchange(epoch_ + 1, std::memory_order_acq_rel);
  if ((before & kReplaced) != 0) ThePool().Leave(worker_->context);
}

}  // namespace network::internal
