#include "server/signals.hpp"

#include "platform/annotations.hpp"
#include "platform/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace server::internal {
namespace {

// The handler may do almost nothing: it writes the signal's number into a pipe, and a thread of
// ours moves it on into the queues, where locks and allocation are allowed.
struct SignalState {
  int readFd = -1;
  int writeFd = -1;  // non-blocking: a full pipe drops the signal rather than stall the handler
  std::mutex subscribersMutex;
  std::vector<std::pair<int, std::shared_ptr<platform::Chan<int>>>> subscribers GUARDED_BY(subscribersMutex);
};

// Never destroyed: the forwarding thread and the handler may use it while the process exits.
SignalState& State() {
  static SignalState* const state = [] {
    auto* s = new SignalState();  // deliberately leaked, see above
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) platform::Panic(std::string("signal pipe: ") + std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    s->readFd = fds[0];
    s->writeFd = fds[1];
    // Detached: signal delivery is process-wide and lasts until the process ends with it blocked
    // in its read.
    std::thread([s] {
      platform::SetThreadName("signals");
      for (;;) {
        unsigned char signo = 0;
        const ssize_t n = ::read(s->readFd, &signo, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<std::shared_ptr<platform::Chan<int>>> targets;
        {
          std::scoped_lock lock(s->subscribersMutex);
          for (const auto& [number, sigs] : s->subscribers) {
            if (number == signo) targets.push_back(sigs);
          }
        }
        for (const auto& sigs : targets) (void)sigs->TrySend(signo);
      }
    }).detach();
    return s;
  }();
  return *state;
}

extern "C" void OnSignal(int signo) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(State().writeFd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

void NotifySignals(std::shared_ptr<platform::Chan<int>> sigs, std::initializer_list<int> signals) {
  SignalState& state = State();  // the pipe and its thread exist before any handler can run
  {
    std::scoped_lock lock(state.subscribersMutex);
    for (int signo : signals) state.subscribers.emplace_back(signo, sigs);
  }
  for (int signo : signals) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // other threads' blocking calls carry on undisturbed
    ::sigaction(signo, &action, nullptr);
  }
}

}  // namespace server::internal
