#pragma once
// Public. The node bootstrap's folder: for now, the profiling pages that it serves on the
// process-wide router.

#include "platform/http/http.hpp"

namespace server {

// Installs the profiling pages under "/debug/pprof/" on `router`: the index and its named
// profiles ("heap", "growth", "threads"), "cmdline", "profile", "symbol" and "trace".
// Installing them twice on one router stops the process, as any second registration does.
// Builds without the profiler (the sanitizer builds) answer the pages that need it with 501.
void InstallProfilingPages(platform::http::Router& router);

}  // namespace server
