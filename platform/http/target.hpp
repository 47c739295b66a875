#pragma once
// Internal to platform_http. Request-target parsing shared by the server and Request's accessors.

#include <string>
#include <string_view>

namespace platform::http::internal {

// Decodes %XX escapes (and '+' as a blank when `plusIsSpace`) into `out`. False on a malformed
// escape; `out` is then unspecified.
bool PercentDecode(std::string_view text, bool plusIsSpace, std::string* out);

// Splits a request target into its decoded path and its raw query. Origin form ("/a?b") and
// absolute form ("http://host/a?b") give a path; authority form ("host:443", CONNECT) and "*" give
// the target itself as the path, which no pattern starting with "/" matches. False when the path
// holds a malformed escape.
bool SplitTarget(std::string_view target, std::string* path, std::string* query);

}  // namespace platform::http::internal
