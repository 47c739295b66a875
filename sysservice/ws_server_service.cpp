#include "sysservice/sysservice.hpp"

#include <utility>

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

std::unique_ptr<WSServerService> NewWSServerService(std::string pattern, uint16_t port,
                                                    network::IMessageReceiver* messageReciver,
                                                    bool bEnableCompression) {
  return std::make_unique<WSServerService>(std::move(pattern), port, messageReciver, bEnableCompression);
}

}  // namespace sysservice
