#pragma once
// Public. Reading a whole file.

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace platform {

// Reads the whole file at `path`, at most `maxBytes` of it. The error names the operation, the path
// and the system's reason ("open ./config/cluster.json: No such file or directory"), or says that the
// file is larger than `maxBytes` ("read <path>: file larger than N bytes"). Blocks for the reads.
[[nodiscard]] std::pair<std::string, Error> ReadWholeFile(const std::string& path,
                                                          size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace platform
