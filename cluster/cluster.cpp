/*
 * Takes a node id from the command line, loads the cluster file for it and answers lookups from
 * the result. Init accepts the first word after the program name when it has the form
 * NodeId=number, and ReadNodeInfo stores the tables in cfg. The lookups here read cfg without a
 * lock or a null check, so they depend on Init having succeeded.
 */
#include "cluster/cluster.hpp"

#include <new>

#include "cluster/config_file.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"

namespace cluster {
namespace {

// The process's own command line, program name first, as the kernel keeps it.
std::vector<std::string> ProcessArgs() {
  auto [text, err] = platform::ReadWholeFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (err) return args;
  size_t start = 0;
  // Words end with a NUL byte: "a\0b\0" gives "a" and "b" and no empty third word, because start
  // then equals the size. A last word without its NUL is kept too.
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(text.substr(start));
      break;
    }
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Text with n separators gives n + 1 parts, and empty text gives one empty part. The parts are
// views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

}  // namespace

platform::Error CCluster::Init() {
  const std::vector<std::string> args = options_.args ? *options_.args : ProcessArgs();
  const auto paramError = [] { return platform::Error::New("param error not find NodeId=number"); };
  if (args.size() < 2) return paramError();
  // "NodeId=7" splits into "NodeId" and "7"; parts after a second '=' are ignored.
  const auto parts = SplitAll(args[1], '=');
  if (parts.size() < 2 || parts[0] != "NodeId") return paramError();
  {
    platform::MutexLock lock(clientMutex);
    nodeclient.clear();
  }
  auto [nodeid, err] = ParseNodeId(parts[1]);
  if (err) return err;
  return ReadNodeInfo(nodeid);
}

platform::Error CCluster::ReadNodeInfo(int64_t nodeid) {
  auto [config, err] = ReadCfg(options_.configPath, nodeid);
  // Assigned before the error check: a failed read returns a null config, so cfg then holds no
  // tables.
  cfg = std::move(config);
  if (err) platform::Printf("%s", platform::ToString(err));
  return err;
}

std::vector<int64_t> CCluster::GetIdByNodeService(const std::string& NodeName, const std::string& serviceName) const {
  return cfg->GetIdByNodeService(NodeName, serviceName);
}

bool CCluster::HasLocalService(const std::string& serviceName) const { return cfg->HasLocalService(serviceName); }

int64_t CCluster::GetCurrentNodeId() const { return cfg->currentNode.NodeID; }

std::optional<CNodeCfg> CCluster::GetClusterNode(const std::string& strNodeName) const {
  for (const auto& node : cfg->NodeList) {
    if (node.NodeName == strNodeName) return node;
  }
  return std::nullopt;
}

CCluster& InstanceClusterMgr() {
  // Built in place and never destroyed: the accept and peer-link threads, and callers on any
  // thread, use it until the process ends, past the run of static destructors.
  alignas(CCluster) static unsigned char storage[sizeof(CCluster)];
  static CCluster* const _self = ::new (storage) CCluster();
  return *_self;
}

}  // namespace cluster
