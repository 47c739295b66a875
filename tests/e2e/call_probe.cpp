// A test-only cluster node that makes calls: call_probe NodeId=N [host] ADDRESS...
// It reads ./config/cluster.json like any node, starts its cluster (hosting a CTest of its own when
// "host" is given), then calls each ADDRESS with CTestData{5, 6, "x"} through the cluster's
// routing, retrying while the target's link is not up yet, and prints one line per address:
// "result <error or <nil>> reply <Bbbb>,<Cccc>,<Ddd>".

#include "Test/test_app.hpp"
#include "cluster/cluster.hpp"
#include "platform/console.hpp"
#include "service/service.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> addresses(argv + std::min(argc, 2), argv + argc);
  const bool host = !addresses.empty() && addresses.front() == "host";
  if (host) addresses.erase(addresses.begin());

  cluster::CCluster& cl = cluster::InstanceClusterMgr();
  if (const platform::Error err = cl.Init()) {
    platform::Print(err.Text());
    return 2;
  }
  std::unique_ptr<CTest> test;
  if (host) {
    test = NewCTest(0);
    (void)service::InstanceServiceMgr().Setup(test.get());
  }
  (void)cl.Start();

  for (const std::string& address : addresses) {
    CTestData args{5, 6, "x"};
    CTestData reply;
    platform::Error err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      err = cluster::Call(address, args, &reply);
      // Until the peer link (or the in-memory link) is made, the route finds no client.
      if (!err || err.Text().find("is not find.") == std::string::npos) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    platform::Printf("result %s reply %d,%d,%s\n", platform::ToString(err), reply.Bbbb, reply.Cccc, reply.Ddd);
  }
  // The cluster's threads are still running; end without tearing down what they use.
  std::quick_exit(0);
}
