#include "sysservice/sysservice.hpp"

#include "platform/mutex.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sysservice {

WSServerService::WSServerService(std::string pathPattern, uint16_t listenPort, network::IMessageReceiver* receiver,
                                 bool enableCompression)
    : pattern(std::move(pathPattern)),
      port(listenPort),
      messageReciver(receiver),
      bEnableCompression(enableCompression) {
  // Fails only for a type text without exactly one "."; ours has one.
  (void)Init(this, 0);
}

platform::Error WSServerService::OnInit() {
  wsserver.Init(pattern, port, messageReciver, bEnableCompression);
  return {};
}

platform::Error WSServerService::OnRun() {
  wsserver.Start();
  return {};
}

platform::Error WSServerService::OnDestory() { return {}; }

WSServerService* NewWSServerService(std::string pattern, uint16_t port, network::IMessageReceiver* messageReciver,
                                    bool bEnableCompression) {
  // Kept here for the life of the process; the list itself is never destroyed, so that no service
  // is torn down under a client that ends while the process exits.
  static platform::Mutex mutex;
  static auto* services = new std::vector<std::unique_ptr<WSServerService>>();
  auto made = std::make_unique<WSServerService>(std::move(pattern), port, messageReciver, bEnableCompression);
  WSServerService* service = made.get();
  platform::MutexLock lock(mutex);
  services->push_back(std::move(made));
  return service;
}

}  // namespace sysservice
