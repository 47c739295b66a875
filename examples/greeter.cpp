// A small application on the clusternode framework: two nodes of one cluster file.
//
//   greeter NodeId=1   the node "hall": hosts the service Greeter, whose remote operation
//                      "Greeter.RPC_Greet" answers a greeting, and a WebSocket endpoint on port 1315
//                      at "/shout" that answers every message in capitals.
//   greeter NodeId=2   the node "visitor": hosts the service Visitor, which calls the hall's Greeter
//                      once it can and prints what it got, errors included.
//
// Each runs until SIGINT or SIGTERM. docs/writing-a-service.md walks through this file.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/describe.hpp>

#include "cluster/cluster.hpp"
#include "network/network.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "platform/record.hpp"
#include "server/server.hpp"
#include "service/service.hpp"
#include "sysservice/sysservice.hpp"

// The argument and the reply of "Greeter.RPC_Greet". Records travel in calls; RECORD describes
// their fields for the codec, in the package "main" of this program.
struct Greeting {
  std::string Name;
};
RECORD(main, Greeting, (Name))

struct GreetingReply {
  std::string Text;
};
RECORD(main, GreetingReply, (Text))

// A service: a BaseService with its type text, its own OnInit, OnRun and OnDestory, and its
// operations declared with BOOST_DESCRIBE_CLASS. That declaration is all the call server needs:
// an operation named RPC_... that takes an argument and a reply pointer and returns an Error is
// callable from any node that links to this one.
class Greeter : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*main.Greeter";  // the service name is "Greeter"

  Greeter() { (void)Init(this, 0); }

  platform::Error OnInit() override { return {}; }
  platform::Error OnRun() override { return {}; }
  platform::Error OnDestory() override { return {}; }
  // The run loop calls this again and again with no pause: a service with nothing to do on its own
  // waits here, and the watchdog logs one that stays away 20 seconds.
  platform::Error OnRunLoop() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {};
  }

  // Runs on the call server's request tasks, concurrently with itself and with the run loop.
  platform::Error RPC_Greet(Greeting* in, GreetingReply* out) {
    if (in->Name.empty()) return platform::Error::New("greeter: no name given");
    out->Text = "Hello, " + in->Name + "!";
    return {};
  }

  BOOST_DESCRIBE_CLASS(Greeter, (service::BaseService), (OnInit, OnRun, OnDestory, OnRunLoop, RPC_Greet), (), ())
};

// Calls the Greeter wherever the cluster file puts it, and prints each outcome as one line.
class Visitor : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*main.Visitor";

  Visitor() { (void)Init(this, 0); }

  platform::Error OnInit() override { return {}; }
  platform::Error OnDestory() override { return {}; }
  platform::Error OnRunLoop() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {};
  }

  // Runs once, on the service's own run loop, before the first OnRunLoop.
  platform::Error OnRun() override {
    Greeting greeting{"visitor"};
    GreetingReply reply;
    // The link to the hall comes up within a pass of the peer links (every 2 s); until then the
    // call fails at once with "Call: NodeId 1 is not find.".
    platform::Error err = cluster::Call("Greeter.RPC_Greet", greeting, &reply);
    for (int tries = 0; err && tries < 100; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      err = cluster::Call("Greeter.RPC_Greet", greeting, &reply);
    }
    Show("Greeter.RPC_Greet", err, reply);
    // By node name as well: "Node.Service.Method".
    reply = {};
    Show("hall.Greeter.RPC_Greet", cluster::Call("hall.Greeter.RPC_Greet", greeting, &reply), reply);
    // The operation's own error comes back as its text; so do the call server's.
    Greeting nobody;
    Show("Greeter.RPC_Greet with no name", cluster::Call("Greeter.RPC_Greet", nobody, &reply), {});
    Show("Greeter.RPC_Missing", cluster::Call("Greeter.RPC_Missing", greeting, &reply), {});
    Show("Nobody.RPC_Greet", cluster::Call("Nobody.RPC_Greet", greeting, &reply), {});
    return {};
  }

  BOOST_DESCRIBE_CLASS(Visitor, (service::BaseService), (OnInit, OnRun, OnDestory, OnRunLoop), (), ())

 private:
  static void Show(std::string_view what, const platform::Error& err, const GreetingReply& reply) {
    platform::Printf("%s: %s\n", what, err ? err.Text() : reply.Text);
  }
};

// A WebSocket receiver: answers every message in capitals. One object serves every client; its
// calls for one client come in order, and a slow one holds up only that client.
class Shouter final : public network::IMessageReceiver {
 public:
  void OnConnected(network::IWebsocketServer&, uint64_t clientid) override {
    platform::Printf("client %d came\n", clientid);
  }
  // Runs under the server's lock: no SendMsg here.
  void OnDisconnect(network::IWebsocketServer&, uint64_t clientid, platform::Error err) override {
    platform::Printf("client %d left: %s\n", clientid, err.Text());
  }
  void OnRecvMsg(network::IWebsocketServer& server, uint64_t clientid, int64_t, std::string data) override {
    std::transform(data.begin(), data.end(), data.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Never waits: false when the client is gone or its 1024 queued messages are waiting.
    (void)server.SendMsg(clientid, network::kTextMessage, std::move(data));
  }
};

int main() {
  // Reads NodeId=<id> and ./config/cluster.json; prints why and ends when either is wrong.
  auto node = server::NewServer();
  if (!node) return 0;

  // Services live as long as the process. The node hosts those its cluster file lists.
  static Shouter shouter;
  static Greeter greeter;
  static Visitor visitor;
  auto* ws = sysservice::NewWSServerService("/shout", 1315, &shouter, false);

  node->SetupService({ws, &greeter, &visitor});
  node->Init();
  node->Start();  // returns after SIGINT or SIGTERM has stopped the run loops

  // Listeners and links are still running on their threads: end without destroying what they use.
  std::quick_exit(0);
}
