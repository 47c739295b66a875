/*
 * Turns a dotted call name into the one RPC client that carries the call. Route gets candidate
 * node ids and the name to send from GetNodeList, requires exactly one id, then picks the local
 * pipe's client or the peer link's. Both are read under clientMutex, because the accept and peer
 * threads replace them.
 */
#include "cluster/cluster.hpp"

#include <string_view>

#include <fmt/format.h>

namespace cluster {

std::vector<int64_t> CCluster::GetNodeList(const std::string& NodeServiceMethod, std::string* rpcServerMethod) const {
  std::vector<std::string_view> parts;
  std::string_view rest = NodeServiceMethod;
  for (;;) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::string_view node;
  std::string_view service;
  std::string_view method;
  if (parts.size() == 2) {
    service = parts[0];
    method = parts[1];
  } else if (parts.size() == 3) {
    node = parts[0];
    service = parts[1];
    method = parts[2];
  } else {
    return {};
  }
  std::vector<int64_t> ids;
  if (node.empty()) {
    // "_CTest.Run" targets this node and is sent as "CTest.Run"; after a non-empty node part the
    // underscore stays.
    if (!service.empty() && service[0] == '_') {
      service.remove_prefix(1);
      ids.push_back(GetCurrentNodeId());
    } else {
      ids = cfg->GetIdByService(std::string(service));
    }
  } else {
    ids = GetIdByNodeService(std::string(node), std::string(service));
  }
  // The parts are views into NodeServiceMethod, so the output must be a different string.
  rpcServerMethod->assign(service);
  rpcServerMethod->push_back('.');
  rpcServerMethod->append(method);
  return ids;
}

platform::Error CCluster::NotFound(int64_t nodeid) {
  return platform::Error::New(fmt::format("Call: NodeId {} is not find.", nodeid));
}

CCluster::Routed CCluster::Route(const std::string& NodeServiceMethod) const {
  Routed r;
  const std::vector<int64_t> ids = GetNodeList(NodeServiceMethod, &r.name);
  if (ids.size() > 1) {
    r.err = platform::Error::New(fmt::format("Call: {} find {} nodes.", NodeServiceMethod, ids.size()));
    return r;
  }
  if (ids.empty()) {
    r.err = platform::Error::New(fmt::format("Call: {} fail.", NodeServiceMethod));
    return r;
  }
  if (ids[0] == GetCurrentNodeId()) {
    std::scoped_lock lock(clientMutex);
    r.client = LocalRpcClient;
  } else {
    r.client = GetClusterClient(ids[0]);
  }
  // Also covers a configured node whose link is down, as its pclient is null until dialled.
  if (!r.client) r.err = NotFound(ids[0]);
  return r;
}

std::shared_ptr<rpc::Client> CCluster::GetClusterClient(int64_t id) const {
  std::scoped_lock lock(clientMutex);
  const auto it = nodeclient.find(id);
  if (it == nodeclient.end()) return nullptr;
  // The returned reference keeps the client alive if the peer thread then drops the link's own.
  return it->second->pclient;
}

}  // namespace cluster
