#pragma once
// Public. The node bootstrap: the process life cycle of one node (cserver, its exit control
// CExitCtl, NewServer) and the profiling pages that it serves on the process-wide router.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/chan.hpp"
#include "platform/http/http.hpp"
#include "platform/wait_group.hpp"
#include "service/service.hpp"

namespace server {

// Installs the profiling pages under "/debug/pprof/" on `router`: the index and its named
// profiles ("heap", "growth", "threads"), "cmdline", "profile", "symbol" and "trace".
// Installing them twice on one router stops the process, as any second registration does.
// Builds without the profiler (the sanitizer builds) answer the pages that need it with 501.
void InstallProfilingPages(platform::http::Router& router);

// The address of the profiling listener.
inline constexpr std::string_view kProfilingAddress = "127.0.0.1:6060";

// The bootstrap's exit control: the exit queue that Stop closes, which ends every run loop and the
// watchdog, and the counter of running loops that Stop waits on. Both are made by Init.
struct CExitCtl {
  std::unique_ptr<platform::Chan<bool>> exit;
  std::unique_ptr<platform::WaitGroup> waitGroup;
};

// One node process from start to exit. Made by NewServer and driven by the entry point on the main
// thread: SetupService, Init, Start (which returns after a signal and Stop). Not thread-safe; one
// per process, kept until the process ends.
class cserver : public CExitCtl {
 public:
  cserver(const cserver&) = delete;
  cserver& operator=(const cserver&) = delete;
  ~cserver();

  // Registers with the service manager every offered service that the current node hosts, and
  // tells each hosted service about every other offered service of a different name. `services`
  // are not owned and must live as long as the process.
  void SetupService(const std::vector<service::IService*>& services);
  // Creates "log.log" (the process ends with exit status 1 when it cannot), initialises the
  // registered services in two passes (the result is not looked at), makes the exit control, and
  // from then on catches interrupt and terminate into a one-slot queue.
  void Init();
  // Starts the profiling listener on 127.0.0.1:6060, the run loops and the watchdog, and the
  // cluster; then blocks until a signal arrives, prints the shutdown line and calls Stop. After Init.
  void Start();
  // Closes the exit queue and waits, with no time limit, until every run loop and the watchdog
  // have ended. A second call does nothing.
  void Stop();

 private:
  friend std::unique_ptr<cserver> NewServer();
  cserver();

  service::IServiceManager* serviceManager = nullptr;  // never set: nothing implements the contract
  std::shared_ptr<platform::Chan<int>> sigs;           // one slot; shared with the signal delivery
  bool stopped_ = false;
};

// Installs the profiling pages on the process-wide router (once per process), then initialises the
// process-wide cluster (NodeId argument, cluster file). On an error prints its text on the console
// without a line break and returns none; the entry point then returns (exit status 0).
std::unique_ptr<cserver> NewServer();

}  // namespace server
