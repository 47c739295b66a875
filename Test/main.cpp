// The node program: one cluster node offered the echoing WebSocket service on port 1314 at "/ws"
// and the test service CTest; it hosts those that the cluster file lists for it and runs until an
// interrupt or terminate signal.

#include "Test/test_app.hpp"
#include "cluster/cluster.hpp"
#include "server/server.hpp"
#include "sysservice/sysservice.hpp"

#include <cstdlib>

int main() {
  auto node = server::NewServer();
  if (!node) return 0;  // the bootstrap has printed why

  // Made here and kept until the process ends, like every service.
  static CMessageReceiver receiver;
  auto ws = sysservice::NewWSServerService("/ws", 1314, &receiver, false);  // id 1
  auto test = NewCTest(0);                                                  // id 2

  node->SetupService({&*ws, &*test});
  node->Init();
  node->Start();

  // Ends the process at once, as the node is meant to: listeners, links and clients are still
  // running on their threads, and destroying the process-wide objects they use would race them.
  std::quick_exit(0);
}
