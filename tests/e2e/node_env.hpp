#pragma once
// Helpers for whole-node tests: cluster files, node programs started in working directories of
// their own, waits with deadlines, and a small HTTP client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace e2e {

// Deadlines are generous: the sanitizer builds on a loaded machine start nodes slowly.
inline constexpr std::chrono::milliseconds kStartTimeout{30000};
inline constexpr std::chrono::milliseconds kExitTimeout{30000};

// Paths of the programs under test, from the build.
inline const std::string kClusterNode = CLUSTERNODE_PATH;
inline const std::string kCallProbe = CALL_PROBE_PATH;
inline const std::string kSetupProbe = SETUP_PROBE_PATH;
inline constexpr bool kHaveProfiler = E2E_HAVE_PROFILER != 0;

// One node object of a cluster file.
struct NodeSpec {
  int64_t id = 0;
  std::string name;
  std::string addr;
  std::vector<std::string> services;
  std::vector<std::string> links;
};

std::string ClusterJson(const std::vector<NodeSpec>& nodes);

// A working directory with ./config/cluster.json.
std::unique_ptr<TempDir> NodeDir(const std::vector<NodeSpec>& nodes);

// What the node prints at start for a one-node cluster file in which `node` links to itself, up to
// and with the line of the ping registration.
std::string StartBanner(const NodeSpec& node);

// Waits until `relative` in `dir` exists and contains `text`; false when the deadline passes first.
bool WaitFile(const TempDir& dir, const std::string& relative, const std::string& text,
              std::chrono::milliseconds timeout);

// True when a TCP connection to 127.0.0.1:`port` can be made now.
bool CanConnect(int port);

// One HTTP exchange over a fresh connection to 127.0.0.1:`port`.
struct HttpReply {
  std::string error;  // empty when a reply came
  int status = 0;
  std::string contentType;
  std::string body;
};
// Retries the connection (not the exchange) until `timeout`, so a listener that is still starting
// is waited for.
HttpReply HttpFetch(int port, const std::string& method, const std::string& target, const std::string& body = "",
                    std::chrono::milliseconds timeout = kStartTimeout);

// The lines of `text` split at line feeds (a last piece without one is kept).
std::vector<std::string> Lines(const std::string& text);

}  // namespace e2e
