#include "service/service.hpp"

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "service/detail.hpp"

#include <fmt/printf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace service {

bool BaseService::AddModule(ModuleObject module, bool autorun) {
  IBaseModule* m = module.Object();
  const std::string_view text = module.TypeText();
  const size_t dot = text.find('.');
  if (m == nullptr || dot == std::string_view::npos) return false;
  // Unlike a service name, more than one "." is accepted: the second piece names the module.
  std::string_view name = text.substr(dot + 1);
  name = name.substr(0, name.find('.'));
  (void)m->SetModuleName(std::string(name));
  modulelist.push_back(m);
  (void)m->OnInit();
  if (autorun) {
    // Nothing waits for or stops a module's OnRun.
    detail::StartDetached("module:" + std::string(name), [m] { (void)m->OnRun(); });
  }
  return true;
}

IBaseModule* BaseService::GetModule(std::string_view module) {
  for (IBaseModule* m : modulelist) {
    if (m->GetModuleName() == module) return m;
  }
  return nullptr;
}

int64_t BaseService::GetServiceId() const { return serviceid; }

std::string BaseService::GetServiceName() const { return servicename; }

int64_t BaseService::GetServiceType() const { return servicetype; }

int64_t BaseService::GetStatus() const { return Status.load(std::memory_order_relaxed); }

platform::Error BaseService::Init(ServiceObject Iservice, int64_t servicetype) {
  const std::string_view text = Iservice.TypeText();
  operations_ = Iservice.CallableOperations();
  servicename = std::string(text);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) {
    return platform::Error::New(
        fmt::sprintf("BaseService.Init: service name is error: %s", platform::Quote(text)));
  }
  servicename = std::string(text.substr(dot + 1));
  this->servicetype = servicetype;
  serviceid = detail::IdSource().GenServiceID();  // only a named service consumes an id
  return {};
}

bool BaseService::IsTimeOutTick(int64_t microSecond) const {
  // Wrapping subtraction, so that a test clock at the ends of the range cannot overflow.
  const auto lag = static_cast<int64_t>(static_cast<uint64_t>(platform::NowMillis()) -
                                        static_cast<uint64_t>(tickTime.load(std::memory_order_relaxed)));
  return lag >= microSecond;
}

platform::Error BaseService::OnEndInit() { return {}; }

platform::Error BaseService::OnFetchService(IService*) { return {}; }

void BaseService::OnRemoveService(IService*) {}

platform::Error BaseService::OnRunLoop() { return {}; }

void BaseService::OnSetupService(IService*) {}

platform::Error BaseService::Run(IService* service, platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup) {
  const detail::DoneOnExit done(pwaitGroup);  // first local, so lowered last
  (void)service->OnRun();
  // No pause between turns: the loop turns as fast as OnRunLoop returns. TryRecv is lock-free
  // while the queue is open and empty.
  for (;;) {
    if (exit->TryRecv().Ready()) {
      platform::Print("stopping...\n");
      return {};
    }
    tickTime.store(platform::NowMillis(), std::memory_order_relaxed);
    (void)service->OnRunLoop();
    tickTime.store(platform::NowMillis(), std::memory_order_relaxed);
  }
}

bool BaseService::SetServiceName(std::string serviceName) {
  servicename = std::move(serviceName);
  return true;
}

platform::Error BaseService::RPC_CheckServiceTickTimeOut(int64_t microSecond) {
  // The base's own operations, not the concrete service's replacements.
  if (BaseService::IsTimeOutTick(microSecond)) {
    Log().Printf("service:%s is timeout,state:%d", BaseService::GetServiceName(), BaseService::GetStatus());
  }
  return {};
}

}  // namespace service
