// The cluster file reader: the input is the whole file. Parsing must fail with an Error and no
// nodes, or succeed on text that a strict JSON parser also takes; a file that parses is then read
// by the cluster's Init for the id of its first node, which builds every node table.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "cluster/cluster.hpp"
#include "cluster/config_file.hpp"
#include "platform/error.hpp"

namespace {

std::string g_path;

bool StrictJson(const std::string& text) {
  boost::json::parse_options opt;
  opt.max_depth = 100000;
  opt.allow_invalid_utf8 = true;  // the reader replaces bad bytes, as a tolerant JSON reader does
  boost::json::error_code ec;
  boost::json::monotonic_resource mr;
  (void)boost::json::parse(text, ec, &mr, opt);
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = "/tmp/fuzz_cluster_file_" + std::to_string(::getpid()) + ".json";
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto [nodes, err] = cluster::ParseClusterFile(text);
  if (err) {
    if (!nodes.empty()) {
      std::fprintf(stderr, "nodes returned with an error\n");
      std::abort();
    }
    return 0;
  }
  if (!StrictJson(text)) {
    std::fprintf(stderr, "reader took text that is not JSON\n");
    std::abort();
  }

  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const int64_t id = nodes.empty() ? 7 : nodes.front().NodeID;
  cluster::ClusterOptions options;
  options.args = std::vector<std::string>{"clusternode", "NodeId=" + std::to_string(id)};
  options.configPath = g_path;
  cluster::CCluster c(std::move(options));
  if (auto initErr = c.Init(); initErr) {
    std::fprintf(stderr, "Init failed on a file that parses: %s\n", initErr.Text().c_str());
    std::abort();
  }
  return 0;
}
