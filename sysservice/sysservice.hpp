#pragma once
// Public. The WebSocket service: puts a WebSocket server into a node as an ordinary service.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "network/network.hpp"
#include "platform/error.hpp"
#include "service/service.hpp"

namespace sysservice {

// Holds one WebsocketServer and its four settings: OnInit installs the server's path on the
// process-wide router, OnRun starts its listener. Made by NewWSServerService, kept by its maker for
// the life of the process (never destroyed). OnInit and OnRun are called once each, by the service manager's threads
// in that order; the settings are written at construction and only read afterwards.
class WSServerService final : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*sysservice.WSServerService";

  // Stores the settings and names the service ("WSServerService", type 0, the manager's next id).
  // Touches neither the router nor the network. `messageReciver` is not owned.
  WSServerService(std::string pattern, uint16_t port, network::IMessageReceiver* messageReciver,
                  bool bEnableCompression);

  // Installs the server: from now on every listener of the process-wide router serves the path.
  // Always no error; a second service with the same path stops the process here.
  platform::Error OnInit() override;
  // Starts the server's listener on `port` and returns at once; always no error. A listener that
  // cannot serve prints its error itself.
  platform::Error OnRun() override;
  // Does nothing; no error.
  platform::Error OnDestory() override;

  // The server this service drives (for callers that start on port 0 and ask where it listens).
  network::WebsocketServer& WsServer() { return wsserver; }

 private:
  network::WebsocketServer wsserver;
  const std::string pattern;
  const uint16_t port;
  network::IMessageReceiver* const messageReciver;
  const bool bEnableCompression;

  BOOST_DESCRIBE_CLASS(WSServerService, (service::BaseService), (OnInit, OnRun, OnDestory, WsServer), (),
                       (wsserver, pattern, port, messageReciver, bEnableCompression))
};

// A new WebSocket service with these settings (see WSServerService's constructor). The service is
// process-wide and never destroyed, not even at exit: its path stays installed on the router and its
// clients may still be ending while the process exits. Thread-safe.
WSServerService* NewWSServerService(std::string pattern, uint16_t port,
                                                    network::IMessageReceiver* messageReciver,
                                                    bool bEnableCompression);

}  // namespace sysservice
