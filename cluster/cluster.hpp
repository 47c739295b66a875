#pragma once
// Public. The cluster layer: the node table read from the cluster file, the node's listener and its
// links to its peers, and the routing of call addresses to nodes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/annotations.hpp"
#include "platform/error.hpp"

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

// How a cluster object finds its command line and its file. The program's object uses the defaults;
// tests make their own objects with their own values.
struct ClusterOptions {
  // Command-line words, the program's name first; unset: the process's own command line.
  std::optional<std::vector<std::string>> args;
  // The cluster file; default "./config/cluster.json", relative to the working directory.
  std::string configPath = "./config/cluster.json";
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
  const ClusterOptions options_;

  int64_t port = 0;  // read and written by nothing
  std::shared_ptr<const ClusterConfig> cfg;
};

// The process-wide cluster object, made on first use (once, even when first calls meet) and kept
// until the process ends. Thread-safe.
CCluster& InstanceClusterMgr();

}  // namespace cluster
