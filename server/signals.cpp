#include "server/signals.hpp"

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/task_pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace server::internal {
namespace {

// The signals are blocked in the calling thread and taken by a thread of ours in sigwaitinfo, so
// they arrive as a plain return from a call: no handler runs in a thread that happens to be busy
// (the thread sanitizer puts such a signal off, and was seen to lose it), and no other thread's
// call is interrupted. A thread made before the block still takes them through the handler below,
// which passes each on to the waiting thread.

// The kernel's id of the thread that waits for each signal; 0 while none does.
std::atomic<pid_t> waiterOf[NSIG];

extern "C" void PassOn(int signo) {
  const int savedErrno = errno;
  const pid_t waiter = waiterOf[signo].load(std::memory_order_acquire);
  // tgkill is safe in a handler; the waiter has the signal blocked, so it stays pending for it.
  if (waiter != 0) ::syscall(SYS_tgkill, ::getpid(), waiter, signo);
  errno = savedErrno;
}

}  // namespace

void NotifySignals(std::shared_ptr<platform::Chan<int>> sigs, std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  // Blocked before the waiter is made, so that it inherits the block that sigwaitinfo needs.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    platform::Panic(std::string("signal mask: ") + std::strerror(err));
  }

  auto ready = std::make_shared<platform::Chan<bool>>(1);
  // Detached: signal delivery is process-wide and lasts until the process ends with the thread
  // waiting in sigwaitinfo.
  const platform::Error err = platform::StartThread("signals", [set, sigs = std::move(sigs), ready] {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (int signo = 1; signo < NSIG; ++signo) {
      if (sigismember(&set, signo) == 1) waiterOf[signo].store(self, std::memory_order_release);
    }
    (void)ready->TrySend(true);
    for (;;) {
      const int signo = ::sigwaitinfo(&set, nullptr);
      if (signo < 0) {
        if (errno == EINTR) continue;
        return;
      }
      (void)sigs->TrySend(signo);  // a full queue drops the signal rather than stall
    }
  });
  if (err) {
    // Nobody would take the signals: they keep their default effect, so that they still end the
    // process (without the orderly stop) rather than being lost.
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    platform::StdLogger().Printf("server: signals end the process at once: %s", err.Text());
    return;
  }
  (void)ready->Recv();  // the handler below needs the waiter's id

  for (int signo : signals) {
    struct sigaction action {};
    action.sa_handler = PassOn;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the older threads' blocking calls carry on undisturbed
    ::sigaction(signo, &action, nullptr);
  }
}

}  // namespace server::internal
