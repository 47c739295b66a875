#include "service/service.hpp"

#include "platform/console.hpp"
#include "service/detail.hpp"

#include <atomic>
#include <chrono>
#include <string>

namespace service {
namespace {

constexpr int64_t kTimeoutMs = 20000;
constexpr auto kWatchdogPeriod = std::chrono::seconds(2);

// Relaxed: tests set it before any service is made, on the thread that makes them.
std::atomic<CServiceManager*> gIdSourceForTest{nullptr};


}  // namespace

CServiceManager& detail::IdSource() {
  CServiceManager* mgr = gIdSourceForTest.load(std::memory_order_relaxed);
  return mgr != nullptr ? *mgr : InstanceServiceMgr();
}

CServiceManager& InstanceServiceMgr() {
  // Never destroyed: detached run loops and the watchdog may still read it while the process ends.
  static CServiceManager* const mgr = new CServiceManager();
  return *mgr;
}

void SetServiceMgrForTest(CServiceManager* mgr) { gIdSourceForTest.store(mgr, std::memory_order_relaxed); }

int64_t CServiceManager::GenServiceID() { return genserviceid.fetch_add(1, std::memory_order_relaxed) + 1; }

bool CServiceManager::Setup(IService* s) {
  if (s == nullptr) return false;
  localserviceMap.insert_or_assign(s->GetServiceName(), s);
  return true;
}

IService* CServiceManager::FindService(std::string_view serviceName) const {
  const auto it = localserviceMap.find(std::string(serviceName));
  return it == localserviceMap.end() ? nullptr : it->second;
}

IService* CServiceManager::FetchService(::service::FetchService s) {
  if (!s) return nullptr;
  for (const auto& [name, svc] : localserviceMap) (void)s(svc);
  return nullptr;
}

bool CServiceManager::Init() {
  for (const auto& [name, svc] : localserviceMap) {
    if (svc->OnInit()) return false;
  }
  for (const auto& [name, svc] : localserviceMap) {
    if (svc->OnEndInit()) return false;
  }
  return true;
}

bool CServiceManager::Start(platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup) {
  if (exit == nullptr || pwaitGroup == nullptr) return false;
  for (const auto& [name, svc] : localserviceMap) {
    pwaitGroup->Add(1);  // before the loop starts, so a Wait right after Start cannot miss it
    // A loop that got no thread never counts itself out; the stop must not wait for it.
    if (!detail::StartDetached("run:" + name, [svc = svc, exit, pwaitGroup] { (void)svc->Run(svc, exit, pwaitGroup); })) {
      pwaitGroup->Done();
    }
  }
  pwaitGroup->Add(1);
  if (!detail::StartDetached("watchdog", [this, exit, pwaitGroup] { CheckServiceTimeTimeout(exit, pwaitGroup); })) {
    pwaitGroup->Done();
  }
  return true;
}

void CServiceManager::CheckServiceTimeTimeout(platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup) {
  const detail::DoneOnExit done(pwaitGroup);
  for (;;) {
    if (exit->TryRecv().Ready()) {
      platform::Print("CheckServiceTimeTimeout stopping...\n");
      return;
    }
    for (const auto& [name, svc] : localserviceMap) {
      if (svc->IsTimeOutTick(kTimeoutMs)) {
        Log().Printf("service:%s is timeout,state:%d", svc->GetServiceName(), svc->GetStatus());
      }
    }
    // The pause between passes; a close cuts it short, so the stop need not wait for it.
    (void)exit->RecvFor(kWatchdogPeriod);
  }
}

bool CServiceManager::Get() {
  for (const auto& [name, svc] : localserviceMap) {
    detail::StartDetached("onrun:" + name, [svc = svc] { (void)svc->OnRun(); });
  }
  return true;
}

}  // namespace service
