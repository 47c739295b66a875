#pragma once
// Internal. Reading the node table text and the NodeId command-line value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/cluster.hpp"
#include "platform/error.hpp"

namespace cluster {

// Fills the node list from the cluster file's JSON text (RFC 8259, UTF-8, no byte-order mark).
// Keys match the CNodeCfg field names without regard to ASCII case; other keys are skipped; null
// leaves a field zero. Errors name the syntax error and its line and column, or the field, the JSON
// type found and the type expected. No node is returned with an error.
[[nodiscard]] std::pair<std::vector<CNodeCfg>, platform::Error> ParseClusterFile(std::string_view text);

// Parses a strict decimal integer: an optional sign, one or more ASCII digits, in the int64 range.
// The error quotes the text and says "invalid syntax" or "value out of range".
[[nodiscard]] std::pair<int64_t, platform::Error> ParseNodeId(std::string_view text);

// The most a cluster file may hold. A real one is a few KiB; the cap keeps a file that never ends
// (a link to /dev/zero) from growing the node's memory at start.
constexpr size_t kMaxClusterFileBytes = size_t{4} << 20;

}  // namespace cluster
