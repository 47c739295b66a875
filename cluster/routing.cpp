#include "cluster/cluster.hpp"

#include <string_view>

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
    if (!service.empty() && service[0] == '_') {
      service.remove_prefix(1);
      ids.push_back(GetCurrentNodeId());
    } else {
      ids = cfg->GetIdByService(std::string(service));
    }
  } else {
    ids = GetIdByNodeService(std::string(node), std::string(service));
  }
  rpcServerMethod->assign(service);
  rpcServerMethod->push_back('.');
  rpcServerMethod->append(method);
  return ids;
}

}  // namespace cluster
