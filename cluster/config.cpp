/*
 * Turns the parsed cluster file into the lookup tables of one node and prints them. ReadCfg first
 * passes over all node objects to fill the id table and find the current node, then resolves the
 * names that node links to and fills the two link tables. It fills the config through a mutable
 * pointer and hands it out as const, which is what lets readers go without a lock. The formatting
 * helpers sort what the hash tables hold, so equal tables print alike.
 */
#include "cluster/cluster.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "cluster/config_file.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"

namespace cluster {
namespace {

// Gives, for example, "{1 a h:80 map[x:true y:true]}". The names go through a std::set because the
// order of an unordered set is unspecified.
std::string NodeText(const CNode& node) {
  const std::set<std::string> names(node.ServiceList->begin(), node.ServiceList->end());
  std::string out = fmt::format("{{{} {} {} map[", node.NodeID, node.NodeName, node.ServerAddr);
  bool first = true;
  for (const auto& name : names) {
    out += fmt::format("{}{}:true", first ? "" : " ", name);
    first = false;
  }
  out += "]}";
  return out;
}

// Keys are sorted, but the nodes under one key keep their table order, which is the order
// GetIdByService returns.
std::string ListTable(const std::unordered_map<std::string, std::vector<CNode>>& table) {
  const std::map<std::string, std::vector<CNode>> sorted(table.begin(), table.end());
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, list] : sorted) {
    out += fmt::format("{}{}:[", first ? "" : " ", key);
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + NodeText(list[i]);
    out += "]";
    first = false;
  }
  out += "]";
  return out;
}

std::string FormatIdTable(const ClusterConfig& cfg) {
  const std::map<int64_t, CNode> sorted(cfg.mapIdNode.begin(), cfg.mapIdNode.end());
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, node] : sorted) {
    out += fmt::format("{}{}:{}", first ? "" : " ", id, NodeText(node));
    first = false;
  }
  out += "]";
  return out;
}

std::string FormatNameTable(const ClusterConfig& cfg) { return ListTable(cfg.mapClusterNodeService); }
std::string FormatServiceTable(const ClusterConfig& cfg) { return ListTable(cfg.mapClusterServiceNode); }

}  // namespace

std::vector<int64_t> ClusterConfig::GetIdByService(const std::string& serviceName) const {
  std::vector<int64_t> ids;
  if (const auto it = mapClusterServiceNode.find(serviceName); it != mapClusterServiceNode.end()) {
    for (const auto& node : it->second) ids.push_back(node.NodeID);
  }
  return ids;
}

std::vector<int64_t> ClusterConfig::GetIdByNodeService(const std::string& NodeName,
                                                       const std::string& serviceName) const {
  std::vector<int64_t> ids;
  // The current node is matched by name alone. If it also links to its own name and hosts the
  // service, its id comes a second time from the table below.
  if (NodeName == currentNode.NodeName) ids.push_back(currentNode.NodeID);
  if (const auto it = mapClusterNodeService.find(NodeName); it != mapClusterNodeService.end()) {
    for (const auto& node : it->second) {
      if (node.Hosts(serviceName)) ids.push_back(node.NodeID);
    }
  }
  return ids;
}

bool ClusterConfig::HasLocalService(const std::string& serviceName) const {
  return mapLocalService.count(serviceName) != 0;
}

std::pair<std::shared_ptr<const ClusterConfig>, platform::Error> ReadCfg(const std::string& path, int64_t nodeid) {
  auto cfg = std::make_shared<ClusterConfig>();
  auto [text, readErr] = platform::ReadWholeFile(path, kMaxClusterFileBytes);
  if (readErr) return {nullptr, readErr};
  auto [nodes, parseErr] = ParseClusterFile(text);
  if (parseErr) return {nullptr, parseErr};
  cfg->NodeList = std::move(nodes);

  std::vector<std::string> linkedNames;
  for (const auto& obj : cfg->NodeList) {
    // Starts empty and is filled below for the current node alone. Other nodes therefore keep an
    // empty set in mapIdNode and print as "map[]" there; their services are found through the link
    // tables.
    auto services = std::make_shared<ServiceSet>();
    CNode node{obj.NodeID, obj.NodeName, obj.ServerAddr, services};
    cfg->mapIdNode[obj.NodeID] = node;
    // If several objects carry this id, the last becomes currentNode, while local services and
    // linked names gather from all of them.
    if (obj.NodeID == nodeid) {
      // The current node and its id-table entry share one set, filled here.
      cfg->currentNode = node;
      for (const auto& name : obj.ServiceList) {
        services->insert(name);
        cfg->mapLocalService.insert(name);
      }
      linkedNames.insert(linkedNames.end(), obj.ClusterNode.begin(), obj.ClusterNode.end());
    }
  }
  // Node objects by name, in file order, each with one service set that all its copies share (the
  // sets never change after this): linking is then linear in the names and the entries it makes.
  std::unordered_map<std::string_view, std::vector<size_t>> byName;
  // The keys are views into the strings of NodeList, so that list must not change while byName is
  // in use.
  for (size_t i = 0; i < cfg->NodeList.size(); ++i) byName[cfg->NodeList[i].NodeName].push_back(i);
  std::vector<std::shared_ptr<const ServiceSet>> linkedSets(cfg->NodeList.size());
  for (const auto& name : linkedNames) {
    const auto found = byName.find(name);
    // A linked name that no node object carries is skipped without an error.
    if (found == byName.end()) continue;
    for (const size_t i : found->second) {
      const CNodeCfg& obj = cfg->NodeList[i];
      auto& services = linkedSets[i];
      if (!services) services = std::make_shared<const ServiceSet>(obj.ServiceList.begin(), obj.ServiceList.end());
      const CNode node{obj.NodeID, obj.NodeName, obj.ServerAddr, services};
      // Repeats are kept: with ClusterNode ["b", "b"] and one node b that hosts s, both link
      // tables hold b twice, and GetIdByService("s") returns its id twice.
      for (const auto& service : obj.ServiceList) cfg->mapClusterServiceNode[service].push_back(node);
      cfg->mapClusterNodeService[obj.NodeName].push_back(node);
    }
  }

  platform::Printf("%s\n", FormatIdTable(*cfg));
  platform::Printf("%s\n", FormatNameTable(*cfg));
  platform::Printf("%s\n", FormatServiceTable(*cfg));
  return {std::move(cfg), {}};
}

}  // namespace cluster
