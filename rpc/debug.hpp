#pragma once
// Internal, not for users: the debug page of a call server. Its rows (one per service and one per
// operation, sorted by name), the parsed template that renders them, and its HTTP handler.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "rpc/server.hpp"

namespace ctemplate {
class TemplateCache;
}

namespace platform::http {
class ResponseWriter;
struct Request;
}  // namespace platform::http

namespace rpc {

// One operation on the page. Refers to the registry's record, which is never removed.
struct debugMethod {
  methodType* Type = nullptr;
  std::string Name;
};

// The operations of one service, in the sort contract's terms; ordered by Name, byte by byte.
struct methodArray : std::vector<debugMethod> {
  int64_t Len() const { return static_cast<int64_t>(size()); }
  bool Less(int64_t i, int64_t j) const;
  void Swap(int64_t i, int64_t j);
};

// One service on the page. Refers to the registry's record, which is never removed.
struct debugService {
  service* Service = nullptr;
  std::string Name;
  methodArray Method;
};

// The services of one page; ordered by Name, byte by byte.
struct serviceArray : std::vector<debugService> {
  int64_t Len() const { return static_cast<int64_t>(size()); }
  bool Less(int64_t i, int64_t j) const;
  void Swap(int64_t i, int64_t j);
};

// Whether `a` sorts strictly before `b`: bytes compared as unsigned numbers, a prefix first.
bool NameLess(std::string_view a, std::string_view b);

// Sorts a row list (methodArray or serviceArray) by Name, byte by byte.
template <class Rows>
void SortRows(Rows& rows) {
  std::ranges::sort(rows, [](const auto& a, const auto& b) { return NameLess(a.Name, b.Name); });
}

// A parsed HTML page template. Every inserted value is HTML-escaped by the engine. Immutable after
// construction; Execute may run on many threads at once.
class DebugTemplate {
 public:
  // Parses `text` under `name`. A text that does not parse leaves a template whose every Execute
  // fails; Parsed() tells which.
  DebugTemplate(std::string name, std::string_view text);
  ~DebugTemplate();
  DebugTemplate(const DebugTemplate&) = delete;
  DebugTemplate& operator=(const DebugTemplate&) = delete;

  const std::string& Name() const { return name_; }
  bool Parsed() const { return parsed_; }

  // Renders `services` and appends the page to `out`. On failure `out` keeps whatever the engine
  // produced before it stopped, and the error says why. Reads each call count once, under its lock.
  [[nodiscard]] platform::Error Execute(const serviceArray& services, std::string* out) const;

 private:
  const std::string name_;
  std::unique_ptr<ctemplate::TemplateCache> cache_;  // frozen after the one parse
  bool parsed_ = false;
};

// The page's template text.
extern const std::string_view kDebugText;

// The template "RPC debug", parsed once, on first use (the engine's initialisation asks for it
// before anything else can). The built-in text failing to parse is a programming error that stops
// the process. Thread-safe.
const DebugTemplate& debug();

// The page's rows: every service of `server`'s registry with its operations, both sorted by name.
serviceArray debugRows(const Server& server);

// The page's body: `services` rendered with `tmpl`, or, behind whatever was rendered, the line
// "rpc: error executing template: " + the error's text when rendering failed.
std::string debugPage(const DebugTemplate& tmpl, const serviceArray& services);

// The HTTP handler of the debug page. Holds the server by reference (not owned); the server's own
// operations are reached through ->, as if embedded. Thread-safe: requests may be served at once.
struct debugHTTP {
  Server* server = nullptr;

  Server* operator->() const { return server; }

  // Answers any request, whatever its method, with the page; sets no header and no status.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& req) const;
};

}  // namespace rpc
