#include "server/server.hpp"

#include "cluster/cluster.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/log.hpp"
#include "platform/task_pool.hpp"
#include "server/signals.hpp"

#include <csignal>
#include <mutex>
#include <string>

namespace server {
namespace {

void InstallProfilingPagesOnce() {
  static std::once_flag installed;
  std::call_once(installed, [] { InstallProfilingPages(platform::http::DefaultRouter()); });
}

// The listener serves the process-wide router, so it answers every path installed there ("/ws"
// too). Detached: it ends only by failing, and otherwise runs until the process ends.
// Without a thread for it the node runs on without the listener, as when its port is taken.
void StartProfilingListener() {
  const platform::Error started = platform::StartThread("pprof", [] {
    const platform::Error err = platform::http::Serve(kProfilingAddress, nullptr);
    platform::StdLogger().Print(platform::ToString(err));
  });
  if (started) platform::StdLogger().Printf("server: no profiling listener: %s", started.Text());
}

}  // namespace

cserver::cserver() = default;
cserver::~cserver() = default;

std::unique_ptr<cserver> NewServer() {
  InstallProfilingPagesOnce();
  const platform::Error err = cluster::InstanceClusterMgr().Init();
  if (err) {
    platform::Print(err.Text());
    return nullptr;
  }
  return std::unique_ptr<cserver>(new cserver());
}

void cserver::SetupService(const std::vector<service::IService*>& services) {
  cluster::CCluster& cl = cluster::InstanceClusterMgr();
  for (service::IService* s : services) {
    if (cl.HasLocalService(s->GetServiceName())) (void)service::InstanceServiceMgr().Setup(s);
  }
  // A hosted service hears of every other offered service, hosted or not; an unhosted one of none.
  for (service::IService* si : services) {
    if (!cl.HasLocalService(si->GetServiceName())) continue;
    for (service::IService* sj : services) {
      if (si->GetServiceName() != sj->GetServiceName()) si->OnSetupService(sj);
    }
  }
}

void cserver::Init() {
  service::InitLog();
  (void)service::InstanceServiceMgr().Init();
  exit = std::make_unique<platform::Chan<bool>>(0);
  waitGroup = std::make_unique<platform::WaitGroup>();
  sigs = std::make_shared<platform::Chan<int>>(1);
  internal::NotifySignals(sigs, {SIGINT, SIGTERM});
}

void cserver::Start() {
  StartProfilingListener();
  (void)service::InstanceServiceMgr().Start(exit.get(), waitGroup.get());
  (void)cluster::InstanceClusterMgr().Start();
  (void)sigs->Recv();  // which signal it was does not matter
  platform::Print("收到信号推出程序\n");
  Stop();
}

void cserver::Stop() {
  if (stopped_) return;
  stopped_ = true;
  exit->Close();
  waitGroup->Wait();
}

}  // namespace server
