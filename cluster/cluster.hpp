#pragma once
// Public. The cluster layer: the node table read from the cluster file, the node's listener and its
// links to its peers, and the routing of call addresses to nodes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <typeinfo>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/annotations.hpp"
#include "platform/chan.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "platform/record.hpp"
#include "platform/stream.hpp"
#include "platform/wait_group.hpp"
#include "rpc/rpc.hpp"
#include "service/service.hpp"

namespace cluster {

// The names of the services that one node hosts.
using ServiceSet = std::unordered_set<std::string>;

// One node object of the cluster file, as read. A value.
struct CNodeCfg {
  int64_t NodeID = 0;
  std::string NodeName;
  std::string ServerAddr;  // host ":" port
  std::vector<std::string> ServiceList;
  std::vector<std::string> ClusterNode;  // names of the nodes this node links to

  friend bool operator==(const CNodeCfg&, const CNodeCfg&) = default;
};

// The run-time form of a node. A value; copies of one node share its service set, which is never
// changed once the tables are built.
struct CNode {
  int64_t NodeID = 0;
  std::string NodeName;
  std::string ServerAddr;
  std::shared_ptr<const ServiceSet> ServiceList = std::make_shared<const ServiceSet>();

  bool Hosts(const std::string& serviceName) const { return ServiceList->count(serviceName) != 0; }
};

// The parsed cluster file and the tables derived from it for one command-line node id. Built once by
// ReadCfg and never changed afterwards, so any thread may read it without a lock.
struct ClusterConfig {
  std::vector<CNodeCfg> NodeList;  // file order; the only field filled from the file
  std::unordered_map<int64_t, CNode> mapIdNode;  // every id, from the last object with that id
  std::unordered_map<std::string, std::vector<CNode>> mapClusterNodeService;  // linked nodes by name
  std::unordered_map<std::string, std::vector<CNode>> mapClusterServiceNode;  // linked nodes by service
  ServiceSet mapLocalService;  // the services the current node hosts
  CNode currentNode;           // all empty when the file does not list the command-line id

  // Ids of the linked nodes that host `serviceName`, in table order, repeats included.
  std::vector<int64_t> GetIdByService(const std::string& serviceName) const;
  // The current node's id when `NodeName` is its name (whatever it hosts), then the ids of the
  // linked nodes named `NodeName` that host `serviceName`.
  std::vector<int64_t> GetIdByNodeService(const std::string& NodeName, const std::string& serviceName) const;
  bool HasLocalService(const std::string& serviceName) const;
};

// Reads the cluster file at `path` and builds the tables for the command-line id `nodeid`, then
// prints the three tables (ids, linked nodes by name, linked nodes by service), one line each.
// On failure returns no config and the file reader's or the JSON reader's error, and prints nothing.
[[nodiscard]] std::pair<std::shared_ptr<const ClusterConfig>, platform::Error> ReadCfg(const std::string& path,
                                                                                      int64_t nodeid);

struct CPong;

// The ping service object and the ping argument. The peer-link thread owns the one that it registers
// as "CPing" and sends as every ping's argument; the call server passes it to Ping as its receiver.
struct CPing {
  int64_t TimeStamp = 0;

  // Copies the argument's time stamp into the reply; never reads the receiver. Thread-safe.
  platform::Error Ping(CPing* ping, CPong* pong);
};

// The ping reply.
struct CPong {
  int64_t TimeStamp = 0;
};
RECORD(cluster, CPing, (TimeStamp, Ping))
RECORD(cluster, CPong, (TimeStamp))

// One link to one peer node. The record lives as long as its cluster object; `pclient` and
// `isConnect` are guarded by the owner's clientMutex, and `pclient` is set exactly when `isConnect`.
struct RpcClient {
  const int64_t nodeid;
  std::shared_ptr<rpc::Client> pclient;  // none while the link is down
  const std::string serverAddr;          // the peer's ServerAddr, dialled unchanged
  bool isConnect = false;
};

// How a cluster object finds its command line and its file. The program's object uses the defaults;
// tests make their own objects with their own values.
struct ClusterOptions {
  // Command-line words, the program's name first; unset: the process's own command line.
  std::optional<std::vector<std::string>> args;
  // The cluster file; default "./config/cluster.json", relative to the working directory.
  std::string configPath = "./config/cluster.json";
  // The call server that hosted services, CPing and accepted connections use; none: the process's
  // DefaultServer. Must outlive the cluster object.
  rpc::Server* server = nullptr;
  // Pause after each pass over the peer links.
  std::chrono::milliseconds pingPeriod{2000};
  // A ping with no answer within this time counts as failed: the link is closed and redialled.
  std::chrono::milliseconds pingTimeout{5000};
};

// The cluster object: the node tables, the node's links and call routing. The program uses the one
// of InstanceClusterMgr; tests may make their own. Init runs once, before any other operation and
// before other threads use the object; after it the tables are read-only and every other operation
// is thread-safe.
class CCluster {
 public:
  CCluster();
  explicit CCluster(ClusterOptions options);
  ~CCluster();
  CCluster(const CCluster&) = delete;
  CCluster& operator=(const CCluster&) = delete;

  // Reads the NodeId=number argument and the cluster file. Errors: "param error not find
  // NodeId=number", the number parser's error, or ReadNodeInfo's. Prints nothing itself.
  [[nodiscard]] platform::Error Init();
  // Reads the cluster file for `nodeid` into cfg; on failure prints the error's text (no line feed)
  // and returns it.
  [[nodiscard]] platform::Error ReadNodeInfo(int64_t nodeid);

  // Registers every service of the process-wide service manager with the call server, listens on
  // the current node's address and starts the peer-link thread. A failure to listen leaves the node
  // without its call listener and in-memory link and is logged (one line naming the address and the
  // error); Start goes on. Only after Init has succeeded; once. Always returns none.
  [[nodiscard]] platform::Error Start();
  // Registers `iservice` under its name with the call server; a refusal is ignored. Returns none.
  [[nodiscard]] platform::Error OnFetchService(service::IService* iservice);
  // The current node's ServerAddr; empty when the file does not list the command-line id.
  [[nodiscard]] std::pair<std::string, platform::Error> GetBindUrl() const;
  // Resolves the bind address as IPv4 ("tcp4"; empty: every interface, a port the system chooses),
  // listens and starts the accept thread. Returns the resolution or listening error unchanged, or
  // the thread's (the listener is then closed).
  [[nodiscard]] platform::Error ListenService();
  // The accept thread's body: makes the in-memory link to the node's own call server, then serves
  // every accepted connection. A passing shortage (IsTemporaryAcceptError: descriptors, memory) is
  // logged once and accepting resumes after a pause that grows to about a second; a connection that
  // gets no thread is closed with a log line. Returns only when accepting fails otherwise, after
  // printing the error's text, or after Stop.
  platform::Error AcceptRpc(std::shared_ptr<platform::Listener> tpcListen);
  // The peer-link thread's body: registers CPing, prints the result, fills the peer table, then
  // pings every up link and dials every down one, pass after pass. Returns only after Stop.
  platform::Error ConnService();

  // Stops what Start began: the accept and peer-link threads, every served connection, every link.
  // Blocks until those threads have ended. The program never calls it (its cluster lives until the
  // process ends); a cluster object made by a test is stopped by its destructor. Idempotent.
  void Stop();
  // The address the listener is bound to, once ListenService has worked; else empty.
  std::string ListenAddr() const;

  // Routes `NodeServiceMethod` and calls the target synchronously. Errors: "Call: %s find %d
  // nodes.", "Call: %s fail.", "Call: NodeId %d is not find.", or the call client's. Blocks as long
  // as the client's Call. Thread-safe.
  template <class Args, class Reply>
  [[nodiscard]] platform::Error Call(const std::string& NodeServiceMethod, const Args& args, Reply* reply) {
    auto [client, name, err] = Route(NodeServiceMethod);
    if (err) return err;
    return client->Call(std::move(name), rpc::Value(&args), rpc::Value(reply));
  }
  // Routes like Call and sends the request without waiting for the answer, which nobody learns.
  // Returns the routing error, or none once the request is handed to the client. Thread-safe.
  template <class Args>
  [[nodiscard]] platform::Error Go(const std::string& NodeServiceMethod, const Args& args) {
    auto [client, name, err] = Route(NodeServiceMethod);
    if (err) return err;
    client->Go(std::move(name), rpc::Value(&args), rpc::Value(), nullptr);
    return {};
  }
  // Calls `servicemethod` (unchanged) on the peer link of `nodeid`. Thread-safe.
  template <class Args, class Reply>
  [[nodiscard]] platform::Error CallNode(int64_t nodeid, const std::string& servicemethod, const Args& args,
                                         Reply* reply) {
    auto client = GetClusterClient(nodeid);
    if (!client) return NotFound(nodeid);
    return client->Call(servicemethod, rpc::Value(&args), rpc::Value(reply));
  }
  // Sends `servicemethod` to the peer link of `nodeid` without waiting; prints (no line break) an
  // error that is known when the request has been handed over. Thread-safe.
  template <class Args>
  [[nodiscard]] platform::Error GoNode(int64_t nodeid, const Args& args, const std::string& servicemethod) {
    auto client = GetClusterClient(nodeid);
    if (!client) return NotFound(nodeid);
    auto call = client->Go(servicemethod, rpc::Value(&args), rpc::Value(), nullptr);
    // A call that failed at once is already on its queue; taking it from there (rather than
    // reading Error while the client's reader may still write it) makes the read safe.
    if (auto taken = call->Done->TryRecv(); taken.status == rpc::DoneQueue::Status::Value && call->Error) {
      platform::Printf("%s", platform::ToString(call->Error));
    }
    return {};
  }
  // The peer link's client for `id`; none when there is no link record or the link is down.
  // Thread-safe.
  std::shared_ptr<rpc::Client> GetClusterClient(int64_t id) const;

  // Lookups; only after Init has succeeded.
  std::vector<int64_t> GetIdByNodeService(const std::string& NodeName, const std::string& serviceName) const;
  bool HasLocalService(const std::string& serviceName) const;
  int64_t GetCurrentNodeId() const;
  // A copy of the first node object named `strNodeName`, or none.
  std::optional<CNodeCfg> GetClusterNode(const std::string& strNodeName) const;
  // Routes a call address (Service.Method, _Service.Method or Node.Service.Method, split at every
  // ".") to node ids, and stores the name to pass on to the target's call server in
  // `rpcServerMethod`; stores nothing when the address has neither two nor three parts.
  std::vector<int64_t> GetNodeList(const std::string& NodeServiceMethod, std::string* rpcServerMethod) const;

  // The node tables; none before Init has read the file.
  const ClusterConfig* Config() const { return cfg.get(); }

 private:
  struct Routed {
    std::shared_ptr<rpc::Client> client;
    std::string name;
    platform::Error err;
  };
  // Steps of Call and Go up to the client: the target's client and the name to pass on, or the
  // routing error.
  Routed Route(const std::string& NodeServiceMethod) const;
  static platform::Error NotFound(int64_t nodeid);
  rpc::Server& CallServer() const;
  // Pings one up link; false when the call failed or got no answer within the time limit.
  bool PingOnce(rpc::Client& client, CPing& ping, CPong& pong);
  // One peer-link step for `link`: pings it when up (closing it when that fails), dials it when down.
  void PassOver(RpcClient& link, CPing& ping, CPong& pong);
  // Serves `conn` on a thread of its own until it ends; Stop closes it. When no thread can be had,
  // closes `conn` and returns why.
  platform::Error ServeInBackground(std::shared_ptr<platform::Conn> conn);
  // Runs `body` on a thread named `name` that Stop waits for; fails when no thread can be had.
  platform::Error StartOwnThread(std::string name, std::function<void()> body);

  const ClusterOptions options_;

  int64_t port = 0;  // read and written by nothing
  std::shared_ptr<const ClusterConfig> cfg;

  // Lock order: clientMutex is never held while another lock of this object is taken.
  mutable platform::Mutex clientMutex;
  std::unordered_map<int64_t, std::shared_ptr<RpcClient>> nodeclient GUARDED_BY(clientMutex);
  std::shared_ptr<platform::Conn> reader;  // the call server's end of the in-memory link
  std::shared_ptr<platform::Conn> writer;  // LocalRpcClient's end
  // Set once by the accept thread, never replaced.
  std::shared_ptr<rpc::Client> LocalRpcClient GUARDED_BY(clientMutex);

  // What Stop must end. The served connections, with their count, are shared with the serving
  // threads, which are detached so that a finished one never lingers.
  struct Served;
  std::shared_ptr<Served> served_;
  platform::Chan<bool> stop_{0};  // closed by Stop; the peer-link and accept threads sleep on it
  mutable platform::Mutex threadsMutex_;
  std::shared_ptr<platform::Listener> listener_ GUARDED_BY(threadsMutex_);
  platform::WaitGroup threads_;  // the accept and peer-link threads, which Stop waits for
  // The ping service registered as "CPing", which the call server keeps using after the peer-link
  // thread has ended, and every ping's argument and reply. Touched only by the peer-link thread;
  // a served Ping never reads its receiver.
  CPing ping_;
  CPong pong_;
};

// The process-wide cluster object, made on first use (once, even when first calls meet) and kept
// until the process ends. Thread-safe.
CCluster& InstanceClusterMgr();

// Call of the process-wide cluster object. Thread-safe.
template <class Args, class Reply>
[[nodiscard]] platform::Error Call(const std::string& NodeServiceMethod, const Args& args, Reply* reply) {
  return InstanceClusterMgr().Call(NodeServiceMethod, args, reply);
}

}  // namespace cluster
